// Undoing a queued removal as one settled step: whatever cuts it short (a commit that fails, a kill between
// its moves), settling afterwards leaves the backup either waiting aside with its row, or back under its name
// with its row gone; never both, never neither.
#include "removal/removal_restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "removal/removal_recovery.h"
#include "unit/cairnshared/faulty_vfs.h"
#include "unit/removal_fixture.h"

namespace cairnvault {
namespace {

using RemovalRestore = RemovalTest;

class Restoring : public RemovalTest {
 protected:
  void SetUp() override {
    RemovalTest::SetUp();
    ASSERT_TRUE(guard_->load());
    area_ = BackupArea::open(*guard_);
    ASSERT_TRUE(area_);
    ASSERT_EQ(remove_backup("m1", "d1"), kAccepted);
    hidden_ = removal(1).place->hidden;
  }
  cairnshared::Result<std::string> restore(std::int64_t id) {
    return restore_removal(*area_, {database_, root_.string() + "/cairnvault.lock"}, clock_, id);
  }
  std::vector<Settled::Outcome> settle(bool accepting_too = false) {
    auto settled =
        settle_removals(*area_, {database_, root_.string() + "/cairnvault.lock"}, clock_, accepting_too);
    EXPECT_TRUE(settled) << settled.error().text;
    std::vector<Settled::Outcome> outcomes;
    for (const Settled& one : *settled) outcomes.push_back(one.outcome);
    return outcomes;
  }
  bool aside() const { return fs::exists(backup_dir_ / "m1" / hidden_); }
  bool back() const { return fs::is_directory(backup_dir_ / "m1" / "d1" / "nested"); }

  cairnshared::Result<BackupArea> area_ = std::unexpected(cairnshared::Error{});
  std::string hidden_;
};

TEST_F(Restoring, ARestorePutsTheBackupBackAndEndsItsRow) {
  EXPECT_EQ(restore(1), fmt::format("Restored {} (row 1)", (backup_dir_ / "m1" / "d1").string()));
  EXPECT_TRUE(back());
  EXPECT_FALSE(aside());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(restore(1).error().text, "no queued removal has the id 1");
}

TEST_F(Restoring, ARestoreThatCannotPutItBackLeavesItWaiting) {
  fs::create_directories(backup_dir_ / "m1" / "d1");  // made again under its name
  EXPECT_EQ(restore(1).error().text,
            fmt::format("{} is taken (a backup was made again under its name); nothing was moved",
                        (backup_dir_ / "m1" / "d1").string()));
  EXPECT_TRUE(aside());
  EXPECT_EQ(removal(1).phase, ledger::Phase::waiting);
  // Claimed by the worker: refused, nothing moves.
  fs::remove(backup_dir_ / "m1" / "d1");
  auto connection = ledger::open(database_, clock_);
  ASSERT_EQ(ledger::claim(*connection, 1, 0), true);
  EXPECT_EQ(restore(1).error().text,
            fmt::format("{}: its space is being freed, or was freed already; it cannot be restored",
                        (backup_dir_ / "m1" / "d1").string()));
  EXPECT_TRUE(aside());
}

// The undo's last commit fails (a full disk): the backup is back, and its row, left restoring, is settled as
// restored by the next command or start.
TEST_F(Restoring, ARestoreWhoseLastCommitFailsIsSettledAsRestored) {
  FaultyVfs vfs;
  auto writer = ledger::open(database_, clock_);  // keeps the log from being checkpointed away meanwhile
  ASSERT_TRUE(writer);
  vfs.arm({.disk_full = false});
  // Fails the forget's commit only: the restore's first commit (begin) goes through.
  int commits = 0;
  ASSERT_TRUE(ledger::begin_restore(*writer, 1, 0) == ledger::RestoreStart::begun);
  ASSERT_TRUE(put_back(*area_, *removal(1).place));
  vfs.arm({.disk_full = true});
  EXPECT_FALSE(ledger::forget(*writer, 1)) << "the disk is full";
  vfs.disarm();
  (void)commits;
  EXPECT_TRUE(back());
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(removal(1).phase, ledger::Phase::restoring);
  EXPECT_EQ(settle(), std::vector{Settled::Outcome::restored});
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(back());
}

// Cut short between its first commit and its move: the backup never went back, and waits again.
TEST_F(Restoring, ARestoreCutShortBeforeItsMoveWaitsAgain) {
  auto connection = ledger::open(database_, clock_);
  ASSERT_EQ(ledger::begin_restore(*connection, 1, 0), ledger::RestoreStart::begun);
  EXPECT_EQ(removal(1).phase, ledger::Phase::restoring);
  EXPECT_EQ(settle(), std::vector{Settled::Outcome::waits_again});
  EXPECT_EQ(removal(1).phase, ledger::Phase::waiting);
  EXPECT_TRUE(aside());
  EXPECT_FALSE(back());
}

// A RemoveBackup cut short after its commit: settled by what is on disk, only where no acceptance can be
// under way.
TEST_F(Restoring, AnAcceptanceCutShortIsSettledByWhatIsOnDisk) {
  fs::create_directories(backup_dir_ / "m1" / "d2");
  fs::create_directories(backup_dir_ / "m1" / "d3");
  const WaitingPlace never_moved{{"m1"}, ".cairnvault-removed-0000000000000002", {"m1"}, "d2"};
  const WaitingPlace moved{{"m1"}, ".cairnvault-removed-0000000000000003", {"m1"}, "d3"};
  for (const WaitingPlace* place : {&never_moved, &moved}) {
    auto connection = ledger::open(database_, clock_);
    ASSERT_TRUE(connection);
    const auto queued = db::enqueue_removal(std::move(*connection), database_, place->name, "m1", 1,
                                            ledger::record_accepting(*place, 1, clock_));
    ASSERT_FALSE(queued.insert_error);
  }
  fs::rename(backup_dir_ / "m1" / "d3", backup_dir_ / "m1" / moved.hidden);
  EXPECT_TRUE(settle(false).empty()) << "an acceptance may be under way";
  EXPECT_EQ(settle(true), (std::vector{Settled::Outcome::dropped, Settled::Outcome::waits}));
  EXPECT_EQ(rows().size(), 2u);  // row 1 and d3's
  EXPECT_TRUE(fs::is_directory(backup_dir_ / "m1" / "d2")) << "never moved: it stays";
  EXPECT_EQ(removal(3).phase, ledger::Phase::waiting);
}

}  // namespace
}  // namespace cairnvault
