// Where a removed backup waits: beside its name under a hidden one, known by its real place, put back only
// to a free name and never through a link made since, and freed with its bytes counted.
#include "backup_area/removal_place.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup_area/node_names.h"
#include "unit/guarded.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

// Fixture with one backup, m1/d1, and an opened area on it. The members build on each other in the
// order they are declared: the temporary directory, the backup path in it, the guard that makes
// that directory, then the area opened through the guard. Moving a member up would use another
// before it is set.
class RemovalPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(backup_ / "m1" / "d1" / "nested");
    std::ofstream(backup_ / "m1" / "d1" / "nested" / "file") << std::string(10, 'x');
    // A fatal failure in SetUp keeps the test body from running, so the tests can use *area_
    // without checking it again.
    ASSERT_TRUE(area_);
  }

  // Goes from path parts to a planned move: locate() resolves the parts, plan_move_aside() picks
  // the place. The checks are EXPECT because ASSERT returns without a value and does not compile
  // in a function that returns one.
  PlannedMove planned(std::initializer_list<std::string_view> parts) {
    auto location = locate(backup_.native(), parts);
    EXPECT_TRUE(location);
    auto move = plan_move_aside(*area_, *location);
    EXPECT_TRUE(move) << move.error().text;
    return std::move(*move);
  }

  TempDir dir_;
  const fs::path backup_ = dir_ / "backup";
  // The directory is made here, not in SetUp, because the area below is opened while the fixture
  // is being constructed, which is before SetUp runs.
  std::shared_ptr<DiskGuard> guard_ = [this] {
    fs::create_directories(backup_);
    return unguarded(backup_.native());
  }();
  cairnshared::Result<BackupArea> area_ = BackupArea::open(*guard_);
};

TEST_F(RemovalPlace, ABackupWaitsBesideItsNameUnderAHiddenOneAndGoesBackToItsName) {
  const PlannedMove move = planned({"m1", "d1"});
  EXPECT_EQ(move.place.directory, std::vector<std::string>{"m1"});
  // For a backup hidden beside its own name, the directory it waits in and the one it returns to
  // are the same.
  EXPECT_EQ(move.place.home, move.place.directory);
  EXPECT_EQ(move.place.name, "d1");
  EXPECT_TRUE(move.place.hidden.starts_with(kRemovedPrefix));
  // The prefix is followed by 16 more characters.
  EXPECT_EQ(move.place.hidden.size(), std::string(kRemovedPrefix).size() + 16);
  EXPECT_TRUE(is_node_name(move.place.hidden));
  EXPECT_TRUE(fs::is_directory(backup_ / "m1" / "d1")) << "planning moves nothing";

  ASSERT_TRUE(move_aside(move, "shown"));
  EXPECT_FALSE(fs::exists(backup_ / "m1" / "d1"));
  // The backup stays in m1 and only its last name changes, so its contents come along untouched.
  EXPECT_TRUE(fs::is_directory(backup_ / "m1" / move.place.hidden / "nested"));
  EXPECT_EQ(waiting_path(move.place), "m1/" + move.place.hidden);

  // The place alone is enough to put the backup back; the planned move is not needed any more.
  ASSERT_TRUE(put_back(*area_, move.place));
  EXPECT_TRUE(fs::is_regular_file(backup_ / "m1" / "d1" / "nested" / "file"));
  EXPECT_FALSE(fs::exists(backup_ / "m1" / move.place.hidden));
}

TEST_F(RemovalPlace, ABackupReachedThroughLinksIsKnownByItsRealPlace) {
  fs::create_directories(backup_ / "m2" / "y" / "b");
  fs::create_directory_symlink("./m2", backup_ / "laptop");  // a device link
  fs::create_directory_symlink("y", backup_ / "m2" / "x");   // a client's own link
  // laptop leads to m2 and x to y, so laptop/x/b is really m2/y/b. The place keeps the real names,
  // and so does not depend on either link staying as it is.
  const PlannedMove move = planned({"laptop", "x/b"});
  EXPECT_EQ(move.place.directory, (std::vector<std::string>{"m2", "y"}));
  EXPECT_EQ(move.place.name, "b");
  ASSERT_TRUE(move_aside(move, "shown"));
  EXPECT_TRUE(fs::is_directory(backup_ / "m2" / "y" / move.place.hidden));
  // The module itself, whose directory is backup_dir.
  const PlannedMove module = planned({"m1", ""});
  // The empty second part means the module itself. Its parent is backup_dir, so no directory names
  // remain and m1 becomes the name.
  EXPECT_TRUE(module.place.directory.empty());
  EXPECT_EQ(module.place.name, "m1");
}

TEST_F(RemovalPlace, PuttingBackNeverReplacesAndNeverFollowsALinkMadeSince) {
  const PlannedMove move = planned({"m1", "d1"});
  ASSERT_TRUE(move_aside(move, "shown"));
  // A backup made again under the name is never replaced, not even an empty one.
  fs::create_directory(backup_ / "m1" / "d1");
  auto taken = put_back(*area_, move.place);
  ASSERT_FALSE(taken);
  // EEXIST even though the directory in the way is empty, which a plain rename() would have
  // replaced.
  EXPECT_EQ(taken.error().code, EEXIST);
  EXPECT_TRUE(fs::is_directory(backup_ / "m1" / move.place.hidden / "nested"));
  fs::remove(backup_ / "m1" / "d1");

  // The module went (with the waiting backup in it), and a device link of its name now leads to another.
  fs::create_directories(backup_ / "m4");
  // The waiting backup moves along inside gone-m1, so the place recorded as m1 no longer leads to
  // it.
  fs::rename(backup_ / "m1", backup_ / "gone-m1");
  fs::create_directory_symlink("./m4", backup_ / "m1");
  auto through_link = put_back(*area_, move.place);
  ASSERT_FALSE(through_link);
  // ELOOP comes from refusing the link at m1 itself, before anything is looked up in m4.
  EXPECT_EQ(through_link.error().code, ELOOP);
  EXPECT_TRUE(fs::is_empty(backup_ / "m4")) << "nothing put into another module";
}

TEST_F(RemovalPlace, FreeingRemovesTheBackupWhereItWaitsAndCountsItsBytes) {
  const PlannedMove move = planned({"m1", "d1"});
  ASSERT_TRUE(move_aside(move, "shown"));
  // The descriptor is of the directory that contains the hidden name, here m1, and not of the
  // backup; is_waiting() and free_waiting() look the name up in it.
  auto directory = open_waiting_directory(*area_, move.place);
  ASSERT_TRUE(directory);
  EXPECT_EQ(is_waiting(directory->get(), move.place), true);
  EXPECT_EQ(free_waiting(*area_, directory->get(), move.place), 10u);
  // Once freed, the answer is a plain false, and m1 itself stays, empty.
  EXPECT_EQ(is_waiting(directory->get(), move.place), false);
  EXPECT_TRUE(fs::is_empty(backup_ / "m1"));
}

TEST_F(RemovalPlace, AnOlderVersionsEntryGoesWithItsBackup) {
  const fs::path entry = backup_ / kNodeDirName / "20261214T110000Z-0123456789abcdef";
  fs::create_directories(entry / "backup" / "x");
  std::ofstream(entry / "origin") << R"({"module":"m1","dir":"old"})";
  // Here the backup waits in an entry directory of its own, under the name backup, next to a file
  // with its origin. The waiting directory therefore differs from the home: it has to go back to
  // m1/old.
  const WaitingPlace place{{kNodeDirName, entry.filename().string()}, "backup", {"m1"}, "old"};
  auto directory = open_waiting_directory(*area_, place);
  ASSERT_TRUE(directory);
  ASSERT_TRUE(free_waiting(*area_, directory->get(), place));
  // The whole entry is gone, origin file included, although the place names only the backup within
  // it.
  EXPECT_FALSE(fs::exists(entry));

  // Freeing took the entry away, so the same one is built again for the way back.
  fs::create_directories(entry / "backup" / "x");
  std::ofstream(entry / "origin") << R"({"module":"m1","dir":"old"})";
  ASSERT_TRUE(put_back(*area_, place));
  EXPECT_TRUE(fs::is_directory(backup_ / "m1" / "old" / "x"));
  // Putting back also clears the entry, so no origin is left behind without a backup.
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace cairnvault
