// A file replaced whole in one rename, with its mode as asked, and a failure that leaves neither a part of a
// file nor the temporary behind.
#include "runtime/file_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/file_content.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

// The daemon runs with UMask=0077 under systemd.
class StrictUmask : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(077); }
  void TearDown() override { ::umask(old_); }
  TempDir dir_;
  mode_t old_ = 0;
};

TEST_F(StrictUmask, ReplacesTheFileWholeAndLeavesItReadableByEveryone) {
  const fs::path path = dir_ / "cairnvault.prom";
  std::ofstream(path) << "old contents, longer than the new ones\n";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(replace_file(path, "a 1\n", {0644, true}));
  EXPECT_EQ(file_content(path), "a 1\n");
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(StrictUmask, FailuresAreTheSystemsAndLeaveNothingBehind) {
  struct Case {
    fs::path path;
    std::string error;
  };
  fs::create_directory(dir_ / "a-directory");
  const Case cases[] = {
      {dir_ / "missing" / "cairnvault.prom", "No such file or directory (os error 2)"},
      // The rename cannot put a file in a directory's place.
      {dir_ / "a-directory", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto written = replace_file(c.path, "a 1\n", {0644, true});
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error().text, c.error) << c.path;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(StrictUmask, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  const fs::path kept = dir_ / "kept.conf";
  std::ofstream(kept) << "old";
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(replace_file(kept, "new", {0666}));
  EXPECT_EQ(file_content(kept), "new");
  EXPECT_EQ(fs::status(kept).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path made = dir_ / "made.secret";
  ASSERT_TRUE(replace_file(made, "u:p\n", {0700}));
  EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2)
      << "no temporary left";
}

// A link in the file's place: replaced by a file with the mode of what it led to, never the link's 0777.
TEST_F(StrictUmask, ALinkInTheFilesPlaceGivesItTheModeOfWhatItLedTo) {
  const fs::path target = dir_ / "target.secret";
  std::ofstream(target) << "u:old\n";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, dir_ / "linked.secret");
  ASSERT_TRUE(replace_file(dir_ / "linked.secret", "u:new\n", {0700}));
  EXPECT_FALSE(fs::is_symlink(dir_ / "linked.secret"));
  EXPECT_EQ(fs::status(dir_ / "linked.secret").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.secret");
  ASSERT_TRUE(replace_file(dir_ / "dangling.secret", "u:p\n", {0700}));
  EXPECT_EQ(fs::status(dir_ / "dangling.secret").permissions(), fs::perms::owner_all)
      << "the new file's mode";
}

TEST_F(StrictUmask, AReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file another owner";
  const fs::path kept = dir_ / "kept.conf";
  std::ofstream(kept) << "old";
  ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(replace_file(kept, "new", {0666}));
  struct stat status {};
  ASSERT_EQ(::stat(kept.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
}

TEST_F(StrictUmask, AFileOfTheLongestNameIsReplacedToo) {
  // A module of 250 bytes has a module file of 255: the temporary's name is cut short to fit beside it.
  const fs::path longest = dir_ / (std::string(250, 'm') + ".conf");
  ASSERT_TRUE(replace_file(longest, "[m]\n", {0666}));
  ASSERT_TRUE(replace_file(longest, "[m]\nagain\n", {0666}));
  EXPECT_EQ(file_content(longest), "[m]\nagain\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST(CreateDirectoriesSynced, MakesWhatIsMissingAndLeavesWhatIsThere) {
  TempDir dir;
  const fs::path deep = dir / "state" / "a" / "b";
  ASSERT_TRUE(create_directories_synced(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // There already: nothing is made, nothing fails.
  std::ofstream(deep / "kept") << "x";
  ASSERT_TRUE(create_directories_synced(deep));
  EXPECT_EQ(file_content(deep / "kept"), "x");
  // A file in the way is the system's error.
  std::ofstream(dir / "a-file") << "x";
  auto refused = create_directories_synced(dir / "a-file" / "below");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace cairnvault
