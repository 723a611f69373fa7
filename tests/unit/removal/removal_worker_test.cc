// The removal worker: one pass on real trees and a real queue database, and the worker's rhythm.
#include "removal/removal_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_area/removal_place.h"
#include "monitoring/node_metrics.h"
#include "removal/removal_freeing.h"
#include "timings.h"
#include "unit/guarded.h"
#include "unit/manual_clock.h"
#include "unit/removal_fixture.h"
#include "unit/run_until.h"

namespace cairnvault {
namespace {

// --- one pass of the worker
class RemovalPass : public RemovalTest {
 protected:
  std::optional<Connection> pass(const std::string& backup_dir = {}) {
    const RemovalWork work{{database_, lock()}, backup_dir.empty() ? guard_ : unguarded(backup_dir), grace_};
    return run_task(removal_pass(work, memory_, clock_));
  }

  RemovalWork work() const { return {{database_, lock()}, guard_, grace_}; }
  std::string lock() const { return (root_ / "cairnvault.lock").string(); }

  std::chrono::seconds grace_{0};
  WorkerMemory memory_{RemovalRetries{std::chrono::minutes(1), std::chrono::hours(1)}, std::nullopt, true};
  RemovalRetries& retries_ = memory_.retries;
};

std::string kept_for_a_minute(const fs::path& backup) {
  return "cairnvault|warning|Backup at " + backup.string() + " stays queued; tried again in 60 s";
}

// The trail of a row the worker drops: the first row of a fresh queue.
std::string dropped(const fs::path& backup, const std::string& why) {
  return "cairnvault|warning|Dropped removal row 1 of " + backup.string() + ": " + why;
}

TEST_F(RemovalPass, RemovesTheTreeWithoutFollowingLinksAndDeletesTheRow) {
  const fs::path backup = backup_dir_ / "m1" / "d1";
  write(backup / "nested" / "file", "data");
  fs::create_directory_symlink(outside_, backup / "nested" / "dir-link");
  fs::create_symlink(outside_ / "kept" / "data", backup / "file-link");
  fs::create_symlink("nowhere", backup / "dangling");
  queue("m1", "d1");
  queue("m1", "other", 2);

  metrics::queue_length(-1);
  auto left_open = pass();
  EXPECT_FALSE(left_open) << "no connection is kept after a removal";
  EXPECT_EQ(metrics::snapshot().queue_length, 1) << "read again after the removal";
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
  EXPECT_TRUE(fs::exists(backup_dir_ / "m1"));
  EXPECT_TRUE(fs::is_regular_file(outside_ / "kept" / "data"));
  EXPECT_EQ(rows(), (std::vector<Row>{{2, "other", "m1", 2}}));
  const std::string shown = backup.string();
  EXPECT_EQ(new_logs(), (std::vector<std::string>{"cairnvault|info|Removing backup at " + shown,
                                                  "cairnvault|info|Removed backup at " + shown}));
}

TEST_F(RemovalPass, FreesABackupWhereItWaitsBesideItsNameAndForgetsItsRow) {
  write(backup_dir_ / "m1" / "d1" / "nested" / "file", std::string(100, 'x'));
  fs::create_directory_symlink(outside_, backup_dir_ / "m1" / "d1" / "dir-link");
  ASSERT_EQ(remove_backup("m1", "d1"), kAccepted);
  const std::string hidden = removal(1).place->hidden;
  new_logs();
  const std::uint64_t freed_before = metrics::snapshot().bytes_removed;
  EXPECT_FALSE(pass()) << "no connection is kept after a removal";
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(waiting_in(backup_dir_ / "m1").empty());
  EXPECT_TRUE(fs::is_regular_file(outside_ / "kept" / "data"));
  EXPECT_EQ(metrics::snapshot().bytes_removed - freed_before, 100u);
  const std::string shown =
      (backup_dir_ / "m1" / "d1").string() + " (in " + (backup_dir_ / "m1" / hidden).string() + ")";
  EXPECT_EQ(new_logs(), (std::vector<std::string>{"cairnvault|info|Removing backup at " + shown,
                                                  "cairnvault|info|Removed backup at " + shown}));
}

// Read as waiting, then restored by an operator before the worker claimed it: no claim, no failure, no trail.
TEST_F(RemovalPass, ARemovalRestoredJustBeforeItsClaimIsLeftAlone) {
  ASSERT_EQ(remove_backup("m1", "d1"), kAccepted);
  const ledger::Removal read = removal(1);
  auto connection = ledger::open(database_, clock_);
  ASSERT_TRUE(connection);
  ASSERT_EQ(ledger::begin_restore(*connection, 1, 0), ledger::RestoreStart::begun);
  auto area = BackupArea::open(*guard_);
  ASSERT_TRUE(area);
  ASSERT_TRUE(put_back(*area, *read.place));
  ASSERT_TRUE(ledger::forget(*connection, 1));
  new_logs();
  const PassContext context{database_, config_.backup_dir, retries_, clock_};
  EXPECT_TRUE(take_removal(context, std::move(*connection), area, read)) << "no removal ran";
  EXPECT_TRUE(new_logs().empty());
  EXPECT_EQ(retries_.failing(), 0u);
  EXPECT_TRUE(fs::is_directory(backup_dir_ / "m1" / "d1" / "nested"));
}

// The grace period counts the node's running time: a wall clock stepped a year ahead ends none.
TEST_F(RemovalPass, AGracePeriodEndsOnTheNodesRunningTimeNotTheWallClock) {
  grace_ = std::chrono::hours(72);
  ASSERT_EQ(remove_backup("m1", "d1"), kAccepted);
  clock_.step_wall(std::chrono::hours(24 * 365));
  clock_.advance(std::chrono::hours(71));
  EXPECT_TRUE(pass());
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(fs::is_directory(backup_dir_ / "m1" / removal(1).place->hidden));
  clock_.step_wall(-std::chrono::hours(24 * 365 * 2));  // and stepped back: still ends on time
  clock_.advance(std::chrono::hours(1));
  EXPECT_FALSE(pass());
  EXPECT_TRUE(rows().empty());
}

// A module removed while a removal of its own waits in it: that removal waits with the module's, never
// failing and never dropped before it, and is freed with it.
TEST_F(RemovalPass, ARemovalInsideAnotherWaitsWithItAndIsFreedWithIt) {
  fs::create_directories(backup_dir_ / "m1" / "d2");
  ASSERT_EQ(remove_backup("m1", "d1"), kAccepted);
  ASSERT_EQ(remove_backup("m1", ""), kAccepted);
  const std::string module_hidden = removal(2).place->hidden;
  const std::string inner_hidden = removal(1).place->hidden;
  EXPECT_TRUE(fs::exists(backup_dir_ / module_hidden / inner_hidden)) << "inside the module's";
  new_logs();
  EXPECT_TRUE(pass()) << "the inner one is looked at, and waits";
  EXPECT_TRUE(new_logs().empty());
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(metrics::snapshot().removals_failing, 0u);
  EXPECT_FALSE(pass()) << "the module's is freed";
  EXPECT_TRUE(rows().empty()) << "and the inner one with it";
  const std::string inner =
      (backup_dir_ / "m1" / "d1").string() + " (in " + (backup_dir_ / "m1" / inner_hidden).string() + ")";
  const auto lines = new_logs();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "cairnvault|warning|Dropped removal row 1 of " + inner + ": it waited inside " +
                          (backup_dir_ / "m1" / "").string() + ", and was freed with it");
}

TEST_F(RemovalPass, ABackupPathThatIsALinkLosesOnlyTheLink) {
  fs::create_directory_symlink("d1", backup_dir_ / "m1" / "alias");
  write(backup_dir_ / "m1" / "d1" / "file", "data");
  queue("m1", "alias");
  pass();
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup_dir_ / "m1" / "alias")));
  EXPECT_TRUE(fs::is_regular_file(backup_dir_ / "m1" / "d1" / "file"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(RemovalPass, RowOutcomesOfEveryOtherPass) {
  write(backup_dir_ / "m1" / "a-file", "data");
  fs::create_directory_symlink(outside_, backup_dir_ / "m1" / "out");
  fs::create_directories(backup_dir_ / "m2" / "d");
  fs::create_directory_symlink("../m2", backup_dir_ / "m1" / "to-m2");
  fs::create_symlink("loop", backup_dir_ / "m1" / "loop");
  struct Case {
    std::string name;
    std::string module, path;
    std::string backup_dir;  // empty: the real one
    std::vector<std::string> logged;
    bool row_kept;
    bool removal_ran = false;  // then no connection is left open
  };
  const std::string not_inside = "cairnvault|error|Backup path is not inside backup dir!";
  const std::string gone = "nothing is there any more";
  const std::string leads_out = "its path leads out of the backup area";
  const fs::path m1 = backup_dir_ / "m1";
  const Case cases[] = {
      {"missing path", "m1", "gone", "", {dropped(m1 / "gone", gone)}, false},
      {"dot-dot out",
       "m1",
       "../../outside",
       "",
       {not_inside, dropped(m1 / "../../outside", leads_out)},
       false},
      {"absolute outside", "m1", outside_.string(), "", {not_inside, dropped(outside_, leads_out)}, false},
      {"link out", "m1", "out", "", {not_inside, dropped(m1 / "out", leads_out)}, false},
      {"empty module and path", "", "", "", {not_inside, dropped(backup_dir_ / "" / "", leads_out)}, false},
      {"dot-dot to backup dir", "m1", "..", "", {not_inside, dropped(m1 / "..", leads_out)}, false},
      {"through a client's link into another module",
       "m1",
       "to-m2/d",
       "",
       {not_inside, dropped(m1 / "to-m2/d", leads_out)},
       false},
      // A backup directory that is not there (a disk not mounted) says nothing about the backup.
      {"backup dir cannot be opened",
       "m1",
       "d1",
       (root_ / "no-such-dir").string(),
       {"cairnvault|error|is_directory_inside error = No such file or directory (os error 2)!",
        kept_for_a_minute(root_ / "no-such-dir" / "m1" / "d1")},
       true},
      {"NUL byte",
       "m1",
       std::string("d1\0x", 4),
       "",
       {"cairnvault|error|is_directory_inside error = file name contained an unexpected NUL byte!",
        dropped(m1 / std::string("d1\0x", 4), "file name contained an unexpected NUL byte")},
       false},
      {"a file, not a directory",
       "m1",
       "a-file",
       "",
       {"cairnvault|info|Removing backup at " + (backup_dir_ / "m1" / "a-file").string(),
        "cairnvault|error|Unable to delete backup! error = Not a directory (os error 20)",
        kept_for_a_minute(backup_dir_ / "m1" / "a-file")},
       true,
       true},
      {"a file where a directory is named",
       "m1",
       "a-file/below",
       "",
       {dropped(m1 / "a-file/below", gone)},
       false},
      {"a loop of links", "m1", "loop", "", {dropped(m1 / "loop", gone)}, false},
      // Any failure to open it but a missing name: it may be there, so it stays queued.
      {"a name the system refuses",
       "m1",
       std::string(300, 'n'),
       "",
       {"cairnvault|error|is_directory_inside error = File name too long (os error 36)!",
        kept_for_a_minute(backup_dir_ / "m1" / std::string(300, 'n'))},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue(c.module, c.path);
    retries_ = RemovalRetries(std::chrono::minutes(1), std::chrono::hours(1));
    auto left_open = pass(c.backup_dir);
    EXPECT_EQ(new_logs(), c.logged);
    EXPECT_EQ(rows().size(), c.row_kept ? 1u : 0u);
    EXPECT_EQ(retries_.failing(), c.row_kept ? 1u : 0u);
    EXPECT_EQ(metrics::snapshot().removals_failing, retries_.failing());
    EXPECT_EQ(left_open.has_value(), !c.removal_ran) << "kept open through the pause unless a removal ran";
    EXPECT_TRUE(fs::is_regular_file(outside_ / "kept" / "data"));
    EXPECT_TRUE(fs::is_directory(backup_dir_ / "m1"));
    EXPECT_TRUE(fs::is_regular_file(backup_dir_ / "m1" / "a-file"));
    EXPECT_TRUE(fs::is_directory(backup_dir_ / "m2" / "d"));
    EXPECT_TRUE(fs::is_directory(backup_dir_ / "m1" / "d1"));
    left_open.reset();
    ASSERT_TRUE(fs::remove(database_));  // a fresh queue per case
    fs::remove(database_ + "-wal");
    fs::remove(database_ + "-shm");
  }
}

TEST_F(RemovalPass, DatabaseFailuresAreLoggedAndLeaveTheRow) {
  // Empty queue: nothing logged, the connection stays open for the pause.
  EXPECT_TRUE(pass());
  EXPECT_TRUE(new_logs().empty());

  // No database at all.
  database_ = (root_ / "no-dir" / "db.sqlite3").string();
  EXPECT_FALSE(pass());
  database_ = (root_ / "db.sqlite3").string();
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{
                "cairnvault|error|Unable to open database! error = Open SQLite error: unable to open "
                "database file"}));

  // A row that cannot be read.
  {
    auto raw = Connection::open(database_);
    ASSERT_TRUE(raw && raw->execute("INSERT INTO backup_remove_queue (id, path, module, created_at) "
                                    "VALUES (7, 'gone', 'm1', 1); "
                                    "CREATE TRIGGER keep BEFORE DELETE ON backup_remove_queue "
                                    "BEGIN SELECT RAISE(ABORT, 'kept by trigger'); END;"));
  }
  // A row whose delete fails stays, after one log line.
  EXPECT_TRUE(pass());
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{
                "cairnvault|error|Unable to remove item from database! error = kept by trigger"}));
  EXPECT_EQ(rows().size(), 1u);

  {
    auto raw = Connection::open(database_);
    ASSERT_TRUE(raw && raw->execute("DROP TRIGGER keep; DELETE FROM backup_remove_queue; "
                                    "DROP TABLE backup_remove_queue; "
                                    "CREATE TABLE backup_remove_queue (id integer primary key, path text, "
                                    "module text, created_at integer); "
                                    "INSERT INTO backup_remove_queue VALUES (1, NULL, 'm1', 1);"));
  }
  EXPECT_TRUE(pass());
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{"cairnvault|error|Unable to get item from database! error = Invalid "
                                      "column type Null at index: 1, name: path"}));
}

TEST_F(RemovalPass, ARemovalThatTakesTheDatabaseWithItLogsTheReopen) {
  // The queue lives inside the backup being removed, so the second connection cannot be opened.
  database_ = (backup_dir_ / "m1" / "d1" / "nested" / "db.sqlite3").string();
  queue("m1", "d1");
  EXPECT_FALSE(pass());
  const std::string shown = (backup_dir_ / "m1" / "d1").string();
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{
                "cairnvault|info|Removing backup at " + shown, "cairnvault|info|Removed backup at " + shown,
                "cairnvault|error|Unable to open database! error = Open SQLite error: unable to open "
                "database file"}));
  EXPECT_FALSE(fs::exists(backup_dir_ / "m1" / "d1"));
}

TEST_F(RemovalPass, AFailingRowWaitsWhileTheRowsBehindItAreRemoved) {
  write(backup_dir_ / "m1" / "a-file", "data");
  fs::create_directories(backup_dir_ / "m1" / "d2");
  queue("m1", "a-file", 1);
  queue("m1", "d1", 2);
  queue("m1", "d2", 3);
  const std::string failed =
      "cairnvault|error|Unable to delete backup! error = Not a directory (os error 20)";
  pass();
  EXPECT_EQ(new_logs().at(1), failed);
  EXPECT_EQ(metrics::snapshot().removals_failing, 1u);
  pass();
  pass();
  EXPECT_FALSE(fs::exists(backup_dir_ / "m1" / "d1"));
  EXPECT_FALSE(fs::exists(backup_dir_ / "m1" / "d2"));
  EXPECT_TRUE(pass()) << "only the waiting row is left: nothing is tried";
  const auto lines = new_logs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), 0);
  EXPECT_EQ(rows(), (std::vector<Row>{{1, "a-file", "m1", 1}}));
  EXPECT_TRUE(fs::is_regular_file(backup_dir_ / "m1" / "a-file"));
  EXPECT_EQ(metrics::snapshot().queue_length, 1);
  EXPECT_EQ(metrics::snapshot().removals_failing, 1u);

  // Deleted by someone else, it fails no more.
  {
    auto raw = Connection::open(database_);
    ASSERT_TRUE(raw && raw->execute("DELETE FROM backup_remove_queue"));
  }
  pass();
  EXPECT_EQ(metrics::snapshot().removals_failing, 0u);
}

// --- the worker's loop
// Runs the loop until `done` holds (unit/run_until.h), then stops it and waits for the pass under way on the
// background pool, before the test's io_context goes.
bool run_worker_until(asio::io_context& io, const std::function<bool()>& done) {
  const bool held = run_until(io, done);
  io.stop();
  gentle_pool().wait_idle();
  return held;
}

// Moves the worker's clock on by `span`, then runs its loop until the pass that follows has ended and the
// worker waits again.
bool pass_after(asio::io_context& io, ManualClock& clock, Clock::Steady::duration span) {
  const auto begun = clock.waits_begun();
  clock.advance(span);
  io.restart();
  return run_worker_until(io, [&] { return clock.waits_begun() > begun; });
}

TEST_F(RemovalPass, WorkerMakesItsFirstPassAtOnceThenPauses) {
  fs::create_directories(backup_dir_ / "m1" / "d2");
  queue("m1", "d1", 1);
  queue("m1", "d2", 2);
  asio::io_context io;
  ManualClock clock;
  spawn(io, removal_worker(work(), Timings{.removal_pause = std::chrono::hours(1), .clock = &clock}));
  ASSERT_TRUE(run_worker_until(io, [&] { return clock.waits_begun() == 1; }));
  EXPECT_FALSE(fs::exists(backup_dir_ / "m1" / "d1"));
  EXPECT_EQ(rows().size(), 1u);
  // The next pass comes only after the pause: a second short of it, the worker still waits, whatever runs.
  clock.advance(std::chrono::hours(1) - std::chrono::seconds(1));
  io.restart();
  io.poll();
  EXPECT_EQ(clock.waiting(), 1u);
  EXPECT_EQ(clock.waits_begun(), 1u);
  EXPECT_TRUE(fs::exists(backup_dir_ / "m1" / "d2"));
  ASSERT_TRUE(pass_after(io, clock, std::chrono::seconds(1)));
  EXPECT_FALSE(fs::exists(backup_dir_ / "m1" / "d2"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(RemovalPass, WorkerWorksOffTheQueueOneItemPerPass) {
  std::vector<fs::path> backups;
  for (int i = 0; i < 4; ++i) {
    backups.push_back(backup_dir_ / "m2" / ("b" + std::to_string(i)));
    fs::create_directories(backups.back() / "x");
    queue("m2", "b" + std::to_string(i), 10 + i);
  }
  queue("m2", "b0", 20);            // queued twice: the second row finds the path gone
  queue("m1", "../../outside", 5);  // refused, dropped
  asio::io_context io;
  ManualClock clock;
  spawn(io, removal_worker(work(), Timings{.removal_pause = std::chrono::seconds(10), .clock = &clock}));
  // Six rows: the first pass at once takes one, each pass after a pause one more.
  ASSERT_TRUE(run_worker_until(io, [&] { return clock.waits_begun() == 1; }));
  for (std::size_t left = 5; left > 0; --left) {
    EXPECT_EQ(rows().size(), left);
    ASSERT_TRUE(pass_after(io, clock, std::chrono::seconds(10)));
  }
  EXPECT_TRUE(rows().empty());
  for (const auto& backup : backups) EXPECT_FALSE(fs::exists(backup)) << backup;
  EXPECT_TRUE(fs::is_regular_file(outside_ / "kept" / "data"));
  const auto lines = new_logs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "cairnvault|error|Backup path is not inside backup dir!"),
            1);
  // Removing and Removed for each backup; the refused row and the second row of b0 dropped, each said.
  EXPECT_EQ(lines.size(), 1u + 2 * backups.size() + 2);
}

// A failed row is tried again once its pause is over, never before; the rows behind it go on meanwhile.
TEST_F(RemovalPass, WorkerTriesAFailedRowAgainOnlyAfterItsPause) {
  using std::chrono::seconds;
  write(backup_dir_ / "m1" / "a-file", "data");
  fs::create_directories(backup_dir_ / "m1" / "d1");
  const std::string failed =
      "cairnvault|error|Unable to delete backup! error = Not a directory (os error 20)";
  const auto before = capture_.lines().size();
  auto failures = [&] {
    const auto lines = capture_.lines();
    return std::count(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), failed);
  };
  queue("m1", "a-file", 1);
  queue("m1", "d1", 2);
  asio::io_context io;
  ManualClock clock;
  spawn(io, removal_worker(work(), Timings{.removal_pause = seconds(10),
                                           .removal_retry_first = seconds(60),
                                           .removal_retry_longest = std::chrono::hours(1),
                                           .clock = &clock}));
  ASSERT_TRUE(run_worker_until(io, [&] { return clock.waits_begun() == 1; }));
  EXPECT_EQ(failures(), 1);
  // The row behind the failed one goes on the next pass; the failed one waits out its minute.
  ASSERT_TRUE(pass_after(io, clock, seconds(10)));
  EXPECT_FALSE(fs::exists(backup_dir_ / "m1" / "d1"));
  for (int pass = 0; pass < 4; ++pass) ASSERT_TRUE(pass_after(io, clock, seconds(10)));
  EXPECT_EQ(failures(), 1) << "tried again before its pause was over";
  ASSERT_TRUE(pass_after(io, clock, seconds(10)));
  EXPECT_EQ(failures(), 2);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(backup_dir_ / "m1" / "a-file"));
}

}  // namespace
}  // namespace cairnvault
