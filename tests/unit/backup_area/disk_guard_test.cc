// The disks' identities: a first start marks backup_dir and records it in the state directory, an older
// version's record is taken over, every opening checks backup_dir and each guarded module, and a record that
// cannot be trusted or written guards nothing new. Modules seen mounted are tested through real mounts, end
// to end.
#include "backup_area/disk_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "unit/file_content.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

constexpr char kId[] = "0123456789abcdef0123456789abcdef";
constexpr char kOther[] = "fedcba9876543210fedcba9876543210";

class Disks : public ::testing::Test {
 protected:
  // Neither marker nor record exists at first; tests that need one write it before they build
  // their DiskGuard.
  Disks() {
    fs::create_directories(backup_ / "m1" / "d");
    fs::create_directories(state_);
    config_.backup_dir = backup_.native();
    config_.state_dir = state_.native();
    config_.database_path = (dir_ / "db.sqlite3").native();
  }
  fs::path record() const { return state_ / "backup-disks.json"; }
  fs::path marker() const { return backup_ / ".cairnvault-removals" / "area-id"; }
  // Takes the whole way to a directory and returns the text of the first step that fails: locate()
  // on the text, BackupArea::open() with the guard's check of backup_dir, then the open of the
  // location, where a guarded module is checked.
  std::string opened(std::initializer_list<std::string_view> parts, const DiskGuard& guard) {
    auto location = locate(backup_.native(), parts);
    if (!location) return location.error().text;
    auto area = BackupArea::open(guard);
    if (!area) return area.error().text;
    auto opened = area->open(*location, BackupArea::kDirectory);
    return opened ? "opened" : opened.error().text;
  }

  // dir_ has to stay declared before backup_ and state_, because members are initialized in the
  // order of declaration and both are built from it.
  TempDir dir_;
  const fs::path backup_ = dir_ / "backup";
  const fs::path state_ = dir_ / "state";
  cairnshared::Config config_;
};

TEST_F(Disks, AFirstStartMarksBackupDirAndEveryLaterStartChecksIt) {
  DiskGuard first(config_);
  const auto refreshed = first.refresh();
  EXPECT_TRUE(refreshed.backup_dir_marked);
  EXPECT_TRUE(refreshed.backup_dir_recorded);
  EXPECT_FALSE(refreshed.failed);
  std::string id = file_content(marker());
  // 32 characters of id and a line feed, which is taken off so that the bare id can be compared
  // with the record.
  ASSERT_EQ(id.size(), 33u);
  id.pop_back();
  // m1 exists but is not listed: an ordinary directory in backup_dir does not become a guarded
  // module.
  EXPECT_EQ(file_content(record()), fmt::format("{{\"backup_dir\":\"{}\",\"modules\":{{}}}}\n", id));
  EXPECT_EQ(opened({"m1", "d"}, first), "opened");

  // A new DiskGuard on the same configuration plays the restarted daemon: it gets the id from the
  // files and not from the first object.
  DiskGuard later(config_);
  const auto again = later.refresh();
  EXPECT_FALSE(again.backup_dir_marked || again.backup_dir_recorded || again.failed);
  EXPECT_EQ(file_content(marker()), id + "\n") << "the marker is written once";
  EXPECT_EQ(opened({"m1", "d"}, later), "opened");

  // The disk not mounted: an empty mount point, or nothing at all.
  fs::rename(backup_, dir_ / "mounted-elsewhere");
  // The same path is made again, so the open below can be refused only for the missing marker, not
  // for a missing directory.
  fs::create_directories(backup_ / "m1" / "d");
  const std::string foreign =
      fmt::format("backup_dir {} is not the file system it was; is its disk mounted?", backup_.native());
  // This guard has not been refreshed since the rename; the check is made on each opening.
  EXPECT_EQ(opened({"m1", "d"}, later), foreign);
  DiskGuard restarted(config_);
  EXPECT_FALSE(restarted.refresh().backup_dir_marked) << "never taken for a first start";
  EXPECT_EQ(opened({"m1", "d"}, restarted), foreign);
  EXPECT_FALSE(fs::exists(marker())) << "nothing is written on the empty mount point";
  fs::remove_all(backup_);
  EXPECT_EQ(opened({"m1", "d"}, restarted),
            fmt::format("backup_dir {} is missing; is its disk mounted?", backup_.native()));
  // A refusal does not stick: the same guard accepts the disk again once it is back, without
  // another refresh.
  fs::rename(dir_ / "mounted-elsewhere", backup_);
  EXPECT_EQ(opened({"m1", "d"}, restarted), "opened");
}

TEST_F(Disks, AnOlderVersionsRecordBesideTheDatabaseIsTakenOver) {
  fs::create_directories(marker().parent_path());
  std::ofstream(marker()) << kId << "\n";
  // The older record is a bare id in a file beside the database, unlike the JSON in the state
  // directory.
  std::ofstream(config_.database_path + ".backup-area") << kId << "\n";
  DiskGuard guard(config_);
  const auto refreshed = guard.refresh();
  EXPECT_FALSE(refreshed.backup_dir_marked);
  EXPECT_TRUE(refreshed.backup_dir_recorded);
  EXPECT_EQ(file_content(record()), fmt::format("{{\"backup_dir\":\"{}\",\"modules\":{{}}}}\n", kId));
  EXPECT_EQ(opened({"m1", "d"}, guard), "opened");

  // An older record that names another disk is not overruled by the marker found.
  std::ofstream(config_.database_path + ".backup-area") << kOther << "\n";
  // The new record goes as well, so that the second guard has only the older one, now naming
  // kOther, to set against the marker kId.
  fs::remove(record());
  DiskGuard other(config_);
  other.refresh();
  EXPECT_EQ(
      opened({"m1", "d"}, other),
      fmt::format("backup_dir {} is not the file system it was; is its disk mounted?", backup_.native()));
}

TEST_F(Disks, AGuardedModuleIsUsedOnlyWhileItIsTheFileSystemItWas) {
  fs::create_directories(marker().parent_path());
  std::ofstream(marker()) << kId << "\n";
  // Written by hand, because m3 would otherwise have to be a real mount to be recorded. The
  // doubled braces are fmt's escapes for single ones.
  std::ofstream(record()) << fmt::format(R"({{"backup_dir":"{}","modules":{{"m3":"{}"}}}})", kId, kOther);
  DiskGuard guard(config_);
  EXPECT_FALSE(guard.refresh().failed);
  EXPECT_EQ(guard.guarded_modules(), std::vector<std::string>{"m3"});
  const fs::path m3 = backup_ / "m3";
  const std::string missing = fmt::format("module m3 ({}) is missing; is its disk mounted?", m3.native());
  const std::string foreign =
      fmt::format("module m3 ({}) is not the file system it was; is its disk mounted?", m3.native());
  EXPECT_EQ(opened({"m3", "b"}, guard), missing);
  // This area stays open while m3 changes underneath. create_directories() reports m3 missing now
  // and foreign further down, so the module is checked on each call and not once at opening.
  auto area = BackupArea::open(guard);
  ASSERT_TRUE(area);
  auto made = area->create_directories("m3", "b");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, missing);
  EXPECT_FALSE(fs::exists(m3)) << "a guarded module is never made on the disk beneath";

  fs::create_directories(m3 / "b");  // its empty mount point, and a backup made on the disk beneath
  EXPECT_EQ(opened({"m3", "b"}, guard), foreign);
  // The check must apply to the module that is reached, not to the name that was asked for:
  // "laptop" itself is not in the record.
  fs::create_directory_symlink("./m3", backup_ / "laptop");
  EXPECT_EQ(opened({"laptop", "b"}, guard), foreign) << "reached through its device link too";
  EXPECT_EQ(area->create_directories("m3", "c").error().text, foreign);
  EXPECT_FALSE(fs::exists(m3 / "c"));
  EXPECT_EQ(opened({"m1", "d"}, guard), "opened") << "the other modules are served";

  // A module carries its id in a file at its own root. It now holds kOther, the id recorded for
  // m3, so the module is served without another refresh.
  std::ofstream(m3 / ".cairnvault-volume-id") << kOther << "\n";  // mounted again
  EXPECT_EQ(opened({"m3", "b"}, guard), "opened");
  EXPECT_EQ(opened({"laptop", "b"}, guard), "opened");
}

TEST_F(Disks, ARecordThatCannotBeTrustedOrWrittenGuardsNothingNew) {
  std::ofstream(record()) << "{not json";
  DiskGuard damaged(config_);
  const auto refreshed = damaged.refresh();
  ASSERT_TRUE(refreshed.failed);
  EXPECT_EQ(
      refreshed.failed->text,
      fmt::format("the record of the backup disks {} is damaged: not a JSON object", record().native()));
  EXPECT_FALSE(fs::exists(marker())) << "nothing marked while the record is in doubt";
  // The damaged file is left exactly as it was, not replaced by a fresh record.
  EXPECT_EQ(file_content(record()), "{not json");
  // With no readable record there is no identity to check, so backups go on unguarded instead of
  // stopping.
  EXPECT_EQ(opened({"m1", "d"}, damaged), "opened");

  // A state directory that cannot be written: backup_dir is marked, and guarded for as long as the daemon
  // runs; the failure names the record.
  fs::remove(record());
  // A regular file in place of the directory fails with ENOTDIR even for root, whom permission
  // bits would not stop.
  config_.state_dir = (dir_ / "a-file").native();
  std::ofstream(dir_ / "a-file") << "";
  DiskGuard unwritable(config_);
  const auto failed = unwritable.refresh();
  EXPECT_TRUE(failed.backup_dir_marked);
  ASSERT_TRUE(failed.failed);
  EXPECT_EQ(failed.failed->text, "Not a directory (os error 20)");
  fs::rename(backup_, dir_ / "mounted-elsewhere");
  fs::create_directories(backup_ / "m1" / "d");
  // No record could be written, so the id that refuses the new directory can only come from the
  // guard's own memory.
  EXPECT_EQ(
      opened({"m1", "d"}, unwritable),
      fmt::format("backup_dir {} is not the file system it was; is its disk mounted?", backup_.native()));
}

}  // namespace
}  // namespace cairnvault
