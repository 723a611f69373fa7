// The removal area on a real tree: entries with their origin, moves that never replace anything, and freeing
// that counts only the backup's bytes.
#include "backup_area/removal_area.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

class RemovalAreaTest : public ::testing::Test {
 protected:
  // Each test starts with one backup, m1/b, holding a single file of 1000 bytes, the number the
  // freeing test expects back. The tree is made before the opens, because O_DIRECTORY needs an
  // existing directory.
  void SetUp() override {
    fs::create_directories(temp_ / "backup" / "m1" / "b" / "sub");
    std::ofstream(temp_ / "backup" / "m1" / "b" / "sub" / "file") << std::string(1000, 'x');
    backup_dir_ = UniqueFd(::open((temp_ / "backup").c_str(), O_PATH | O_DIRECTORY));
    module_ = UniqueFd(::open((temp_ / "backup" / "m1").c_str(), O_PATH | O_DIRECTORY));
  }
  fs::path area_path() const { return temp_ / "backup" / kRemovalAreaName; }

  // Declared before the descriptors and so destroyed after them: both are closed by the time the
  // directory goes.
  TempDir temp_;
  UniqueFd backup_dir_, module_;
};

TEST(RemovalAreaNames, EntryNamesAreTimeAndRandomAndNothingElseIsOne) {
  const std::string name = RemovalArea::new_entry_name(1797300000);
  // 1797300000 seconds after the epoch is 2026-12-15 02:00:00 UTC; with the dash, that part takes
  // 17 characters.
  EXPECT_EQ(name.substr(0, 17), "20261215T020000Z-");
  EXPECT_TRUE(RemovalArea::is_entry_name(name));
  // Two names made for the same second still differ, by the part after the dash.
  EXPECT_NE(name, RemovalArea::new_entry_name(1797300000));
  // The near misses matter most: the second has 16 characters after the dash but ends in g, which
  // is no hex digit, and the third has just four.
  for (const char* other :
       {"area-id", "20261215T020000Z-0123456789abcdeg", "20261215T020000Z-0123", ".", ""}) {
    EXPECT_FALSE(RemovalArea::is_entry_name(other)) << other;
  }
}

TEST_F(RemovalAreaTest, AnEntryTakesTheBackupAndGivesItBackOnlyToAFreeName) {
  auto area = RemovalArea::open(backup_dir_.get(), true);
  ASSERT_TRUE(area) << area.error().text;
  EXPECT_EQ(fs::status(area_path()).permissions(), fs::perms::owner_all);
  const std::string entry = RemovalArea::new_entry_name(0);
  // Quotes, a backtick, a slash, a newline and a non-ASCII letter: the origin has to come back
  // exactly as given, whatever form it is stored in.
  const EntryOrigin origin{"m`;' \"é\"", "it's/a\nname"};
  auto entry_fd = area->make_entry(entry, origin);
  ASSERT_TRUE(entry_fd) << entry_fd.error().text;
  EXPECT_EQ(RemovalArea::origin(entry_fd->get()), origin);
  // An entry exists with its origin before the backup is moved in, so one without a backup is a
  // normal state.
  EXPECT_EQ(RemovalArea::holds_backup(entry_fd->get()), false);

  ASSERT_TRUE(RemovalArea::move_in(module_.get(), "b", entry_fd->get()));
  EXPECT_FALSE(fs::exists(temp_ / "backup" / "m1" / "b"));
  EXPECT_EQ(RemovalArea::holds_backup(entry_fd->get()), true);
  EXPECT_EQ(area->entries(), std::vector<std::string>{entry});

  // A backup made again under the name is never replaced, not even an empty one.
  fs::create_directory(temp_ / "backup" / "m1" / "b");
  // A plain rename() would replace an empty directory without an error, so the empty one made
  // above tells a move that refuses a taken name from one that does not.
  auto refused = RemovalArea::move_out(entry_fd->get(), module_.get(), "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "File exists (os error 17)");
  EXPECT_TRUE(fs::is_regular_file(area_path() / entry / "backup" / "sub" / "file"));
  // fs::remove takes a directory only when it is empty, so this would throw if the refused move
  // had left anything in it.
  fs::remove(temp_ / "backup" / "m1" / "b");
  ASSERT_TRUE(RemovalArea::move_out(entry_fd->get(), module_.get(), "b"));
  EXPECT_TRUE(fs::is_regular_file(temp_ / "backup" / "m1" / "b" / "sub" / "file"));
}

TEST_F(RemovalAreaTest, FreeingRemovesTheEntryAndCountsTheBackupsBytes) {
  auto area = RemovalArea::open(backup_dir_.get(), true);
  ASSERT_TRUE(area);
  const std::string with_backup = RemovalArea::new_entry_name(0);
  const std::string without = RemovalArea::new_entry_name(0);
  auto entry_fd = area->make_entry(with_backup, {"m1", "b"});
  ASSERT_TRUE(entry_fd && RemovalArea::move_in(module_.get(), "b", entry_fd->get()));
  // The module has no c: making an entry records an origin and does not need the backup to exist.
  ASSERT_TRUE(area->make_entry(without, {"m1", "c"}));

  // Exactly the 1000 bytes of the file: what the entry keeps for itself is not counted, as the 0
  // for the entry without a backup shows too.
  EXPECT_EQ(area->free(with_backup), 1000u);
  EXPECT_EQ(area->free(without), 0u);
  EXPECT_TRUE(fs::is_empty(area_path()));
  // Freeing an entry that is already gone is an error, not a success with 0 bytes.
  EXPECT_EQ(area->free(without).error().code, ENOENT);
}

TEST_F(RemovalAreaTest, OnlyADirectoryOfItsOwnIsTheArea) {
  EXPECT_EQ(RemovalArea::open(backup_dir_.get(), false).error().code, ENOENT) << "made only when asked";
  // The link leads to a real directory, so following it would succeed and put entries into the
  // module m1.
  fs::create_directory_symlink(temp_ / "backup" / "m1", area_path());
  EXPECT_EQ(RemovalArea::open(backup_dir_.get(), true).error().code, ENOTDIR) << "a link is not followed";
}

}  // namespace
}  // namespace cairnvault
