// The removal ledger's moves on a real queue database: the claim keyed on the row, the restore's start from
// every phase, the node's running time, and an older version's records taken over.
#include "removal/removal_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cairnshared/storage/db.h"
#include "removal/removal_state.h"
#include "unit/manual_clock.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace db = cairnshared::storage;
using std::chrono::hours;
using std::chrono::seconds;

// Gives each test its own queue database and a clock moved by hand. Rows come in two kinds, those
// of an older version with no record and those with a record, and the tests then move them from
// phase to phase through ledger calls.
class Ledger : public ::testing::Test {
 protected:
  ledger::Connection open() {
    auto connection = ledger::open(path_, clock_);
    EXPECT_TRUE(connection) << connection.error().text;
    return std::move(*connection);
  }
  // A row as an older version queued it: no record.
  std::int64_t queue_older(const std::string& dir) {
    // Goes through the plain database call rather than ledger::open, so that no ledger code
    // touches the row. It is dated 1, long before the clock's time, which makes it the oldest in
    // the summary. SQLite keeps the last row id per connection, so it must be asked of the one
    // that inserted.
    auto connection = db::get_database(path_);
    EXPECT_TRUE(connection && db::insert_to_queue(*connection, dir, "m", 1) == 1);
    return connection->last_insert_rowid();
  }
  // A row and its record, as RemoveBackup commits them.
  std::int64_t queue_accepting(const std::string& dir) {
    // The fields are, in order, the directory the backup waits in, its hidden name there, the
    // directory it goes back to and its own name.
    const WaitingPlace place{{"m"}, ".cairnvault-removed-" + dir, {"m"}, dir};
    // The record starts in the accepting phase; a test that needs a waiting removal must call
    // ledger::accepted on the row itself.
    const auto queued = db::enqueue_removal(open(), path_, dir, "m", clock_.wall_seconds(),
                                            ledger::record_accepting(place, clock_.wall_seconds(), clock_));
    EXPECT_FALSE(queued.insert_error);
    return queued.id;
  }
  // Reads through a connection of its own, so it sees what the test's connection has committed.
  // The row must exist.
  ledger::Phase phase(std::int64_t id) {
    auto connection = open();
    auto removal = ledger::read(connection, id);
    EXPECT_TRUE(removal && *removal);
    return (*removal)->phase;
  }

  // Declared before path_, which is built from it: members are initialised in the order of their
  // declaration.
  TempDir dir_;
  const std::string path_ = dir_.str() + "/db.sqlite3";
  ManualClock clock_;
};

// Takes three rows through the claim: one of an older version, one accepted and one still being
// accepted. A claim refused is a plain false and not an error, so the comparisons with false also
// require that the call itself succeeded.
TEST_F(Ledger, TheClaimIsKeyedOnTheRowAndAClaimOfNoRowIsNoClaim) {
  const std::int64_t older = queue_older("older");
  const std::int64_t accepted = queue_accepting("accepted");
  const std::int64_t accepting = queue_accepting("accepting");
  auto connection = open();
  ASSERT_TRUE(ledger::accepted(connection, accepted, 5));

  EXPECT_EQ(ledger::claim(connection, accepting, 6), false) << "still being accepted";
  EXPECT_EQ(ledger::claim(connection, 999, 6), false);
  EXPECT_FALSE(ledger::read(connection, 999).value()) << "a claim of no row makes no record";
  // The hold is set on the whole queue, not on a row, and has to stop rows with and without a
  // record; after the release the same two rows can be claimed.
  ASSERT_TRUE(ledger::hold(connection, 6));
  EXPECT_EQ(ledger::claim(connection, accepted, 7), false) << "held";
  EXPECT_EQ(ledger::claim(connection, older, 7), false) << "held, with no record";
  ASSERT_TRUE(ledger::release(connection));

  EXPECT_EQ(ledger::claim(connection, older, 8), true) << "a row of an older version is claimed too";
  EXPECT_EQ(ledger::claim(connection, accepted, 8), true);
  // Claiming again succeeds, as a worker must be able to resume after a stop, but leaves
  // phase_since at 8 rather than 9.
  EXPECT_EQ(ledger::claim(connection, accepted, 9), true) << "a removal cut short is taken up again";
  auto claimed = ledger::read(connection, accepted);
  EXPECT_EQ((*claimed)->phase, ledger::Phase::freeing);
  EXPECT_EQ((*claimed)->phase_since, 8) << "freeing since its first claim";
  EXPECT_EQ(phase(older), ledger::Phase::freeing);
  EXPECT_EQ(ledger::begin_restore(connection, older, 10), ledger::RestoreStart::freeing)
      << "a restore never cancels a removal under way";
  EXPECT_EQ(phase(older), ledger::Phase::freeing);
}

// One row for each phase a restore can meet. Only the waiting one gives begun; the second try on
// that same row finds the restore already under way.
TEST_F(Ledger, ARestoreStartsOnlyFromAWaitingRemoval) {
  const std::int64_t older = queue_older("older");
  const std::int64_t waiting = queue_accepting("waiting");
  const std::int64_t accepting = queue_accepting("accepting");
  const std::int64_t freeing = queue_accepting("freeing");
  auto connection = open();
  ASSERT_TRUE(ledger::accepted(connection, waiting, 1));
  ASSERT_TRUE(ledger::accepted(connection, freeing, 1));
  ASSERT_EQ(ledger::claim(connection, freeing, 2), true);

  EXPECT_EQ(ledger::begin_restore(connection, 999, 3), ledger::RestoreStart::no_row);
  EXPECT_EQ(ledger::begin_restore(connection, accepting, 3), ledger::RestoreStart::accepting);
  EXPECT_EQ(ledger::begin_restore(connection, freeing, 3), ledger::RestoreStart::freeing);
  EXPECT_EQ(ledger::begin_restore(connection, waiting, 3), ledger::RestoreStart::begun);
  EXPECT_EQ(ledger::begin_restore(connection, waiting, 3), ledger::RestoreStart::restoring);
  EXPECT_EQ(ledger::claim(connection, waiting, 3), false) << "never claimed while it is restored";
  // Abandoning puts the removal back to waiting, so it can be claimed or restored later.
  ASSERT_TRUE(ledger::abandon_restore(connection, waiting, 4));
  EXPECT_EQ(phase(waiting), ledger::Phase::waiting);
  // An older version's row has its backup still at its path: restoring it cancels it.
  EXPECT_EQ(ledger::begin_restore(connection, older, 5), ledger::RestoreStart::unclaimed);
  // Nothing is read back because the row itself is gone; a row that merely lacks a record would be
  // read as unclaimed.
  EXPECT_FALSE(ledger::read(connection, older).value());
  // The abandoned restore is waiting again, the older row is gone and a removal being freed is not
  // listed, which leaves the one still being accepted.
  auto unsettled = ledger::unsettled(connection);
  ASSERT_TRUE(unsettled);
  ASSERT_EQ(unsettled->size(), 1u);
  EXPECT_EQ(unsettled->front().id, accepting);
}

TEST_F(Ledger, FailuresAreCountedOnTheRowAndShowInTheSummary) {
  const std::int64_t older = queue_older("older");
  const std::int64_t waiting = queue_accepting("waiting");
  auto connection = open();
  ASSERT_TRUE(ledger::accepted(connection, waiting, 1));
  ASSERT_TRUE(ledger::set_size(connection, waiting, 1000));
  // Two failures on one row: the count goes to 2, while the text and the time are those of the
  // latest. The row has no record of a claim, and failing must not give it one.
  ASSERT_TRUE(ledger::fail(connection, older, "first", 10));
  ASSERT_TRUE(ledger::fail(connection, older, "second", 20));
  auto removal = ledger::read(connection, older);
  EXPECT_EQ((*removal)->phase, ledger::Phase::unclaimed) << "failing before its claim";
  EXPECT_EQ((*removal)->failures, 2);
  EXPECT_EQ((*removal)->last_error, "second");
  EXPECT_EQ((*removal)->failed_at, 20);
  auto summary = ledger::summary(connection);
  ASSERT_TRUE(summary);
  // Two rows are queued but one is failing: the summary counts failing rows, not their failures.
  // The oldest date is the 1 given by queue_older, and the 1000 bytes are those set on the waiting
  // row, the other having no size.
  EXPECT_EQ(summary->queued, 2);
  EXPECT_EQ(summary->oldest_queued_at, 1);
  EXPECT_EQ(summary->failing, 1);
  EXPECT_EQ(summary->waiting_bytes, 1000);
  ASSERT_TRUE(ledger::forget(connection, older));
  ASSERT_TRUE(ledger::forget(connection, waiting));
  summary = ledger::summary(connection);
  EXPECT_EQ(summary->queued, 0);
  // An empty queue has no oldest date, rather than a date of 0.
  EXPECT_EQ(summary->oldest_queued_at, std::nullopt);
  EXPECT_EQ(summary->failing, 0);
}

TEST_F(Ledger, TheNodesRunningTimeIgnoresTheWallClockAndLeavesOutTheTimeShutDown) {
  auto connection = open();
  EXPECT_EQ(ledger::node_seconds(connection, clock_), 0);
  // Two hours of running give 7200 seconds; the wall clock then jumps a year ahead and two years
  // back without changing that.
  clock_.advance(hours(2));
  clock_.step_wall(hours(24 * 365));
  EXPECT_EQ(ledger::node_seconds(connection, clock_), 7200);
  clock_.step_wall(-hours(24 * 365 * 2));
  EXPECT_EQ(ledger::node_seconds(connection, clock_), 7200);
  // Kept at most once a minute, and carried across a restart of the daemon on the same boot.
  ASSERT_TRUE(ledger::keep_node_clock(connection, clock_));
  clock_.advance(seconds(30));
  // Only 30 seconds after the last keep, so the stored value stays 7200. The 7230 read next is
  // that value plus the 30 seconds run since on the same boot.
  ASSERT_TRUE(ledger::keep_node_clock(connection, clock_));
  auto restarted = open();
  EXPECT_EQ(ledger::node_seconds(restarted, clock_), 7230);
  // A reboot: the time since the last keep and the time shut down are not counted.
  clock_.reboot("another-boot", hours(5));
  // Back from 7230 to 7200, the last value stored: the 30 seconds were not.
  EXPECT_EQ(ledger::node_seconds(restarted, clock_), 7200);
  // Ties the 7200 to the new boot, so that the hour that follows is counted from here.
  ASSERT_TRUE(ledger::keep_node_clock(restarted, clock_));
  clock_.advance(hours(1));
  EXPECT_EQ(ledger::node_seconds(restarted, clock_), 7200 + 3600);
  // A machine that gives no boot id: the time since boot going back is a reboot too.
  clock_.reboot("another-boot", seconds(10));
  // The hour since the last keep was not stored, so 10800 falls back to 7200.
  EXPECT_EQ(ledger::node_seconds(restarted, clock_), 7200);
}

TEST_F(Ledger, TheStateOfAGracePeriodFollowsTheRunningTime) {
  const std::int64_t id = queue_accepting("b");
  auto connection = open();
  ASSERT_TRUE(ledger::accepted(connection, id, 1));
  // Reads the same record each time and varies nothing but the node's running time.
  auto at = [&](std::int64_t node) {
    return state_of(*ledger::read(connection, id).value(),
                    {.held = false, .grace = hours(1), .node_seconds = node});
  };
  // Queued at running time 0 with a grace of one hour: 3599 is still within it, and 3600, the full
  // period, is already due.
  EXPECT_EQ(at(0), RemovalState::in_grace);
  EXPECT_EQ(at(3599), RemovalState::in_grace);
  EXPECT_EQ(at(3600), RemovalState::due);
}

TEST_F(Ledger, AnOlderVersionsRecordsAreTakenOverOnce) {
  {
    // Must not be ledger::open, which would take over the records before the old tables are
    // filled. The block closes this connection before the ledger opens the file.
    auto connection = db::get_database(path_);
    ASSERT_TRUE(connection);
    // Three rows for three outcomes: the first has an entry without a freeing time, the second an
    // entry with one and also failures, the third no entry at all.
    ASSERT_TRUE(connection->execute(
        "CREATE TABLE cairnvault_removal_entries (row_id integer primary key, entry text NOT NULL UNIQUE, "
        "size_bytes integer, freeing_since integer);"
        "CREATE TABLE cairnvault_removal_failures (row_id integer primary key, failures integer NOT NULL, "
        "last_error text NOT NULL, failed_at integer NOT NULL);"
        "INSERT INTO backup_remove_queue (id, path, module, created_at) VALUES (1, 'a/b', 'm', 1797246000 - "
        "3600), (2, 'c', 'm', 1797246000), (3, 'd', 'm', 1797246000);"
        "INSERT INTO cairnvault_removal_entries VALUES (1, '20261214T100000Z-0123456789abcdef', 42, NULL), "
        "(2, '20261214T110000Z-fedcba9876543210', NULL, 1797246005);"
        "INSERT INTO cairnvault_removal_failures VALUES (2, 3, 'immutable', 1797246009);"));
  }
  auto connection = open();
  auto removals = ledger::oldest(connection);
  ASSERT_TRUE(removals);
  ASSERT_EQ(removals->size(), 3u);
  const ledger::Removal& waiting = (*removals)[0];
  EXPECT_EQ(waiting.phase, ledger::Phase::waiting);
  ASSERT_TRUE(waiting.place);
  // The old layout kept each backup as "backup" inside a directory named after its entry. The
  // queued path a/b of module m is split into the home m/a and the name b.
  EXPECT_EQ(*waiting.place,
            (WaitingPlace{
                {".cairnvault-removals", "20261214T100000Z-0123456789abcdef"}, "backup", {"m", "a"}, "b"}));
  EXPECT_EQ(waiting.size_bytes, 42);
  // The row is dated 3600 seconds before the clock's time and the running time starts at 0, so 0 -
  // 3600 gives -3600: a grace period of one hour would already be over.
  EXPECT_EQ(waiting.queued_node_seconds, -3600) << "it has waited an hour, on the wall clock";
  const ledger::Removal& freeing = (*removals)[1];
  EXPECT_EQ(freeing.phase, ledger::Phase::freeing);
  EXPECT_EQ(freeing.phase_since, 1797246005);
  EXPECT_EQ(freeing.failures, 3);
  EXPECT_EQ(freeing.last_error, "immutable");
  EXPECT_EQ((*removals)[2].phase, ledger::Phase::unclaimed) << "a row without an entry: still at its path";
  // Both old tables must be gone, the one of entries and the one of failures, or a later open
  // would find them again.
  auto tables = cairnshared::sqlite::run_count(connection.prepare(
      "SELECT count(*) FROM sqlite_master WHERE name LIKE 'cairnvault_removal_e%' OR name LIKE "
      "'cairnvault_removal_f%'"));
  EXPECT_EQ(tables, 0);
  // A second open must neither add the rows again nor lose them.
  auto again = open();
  EXPECT_EQ(ledger::oldest(again)->size(), 3u) << "taken over once";
}

}  // namespace
}  // namespace cairnvault
