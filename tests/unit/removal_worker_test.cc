// The removal worker: one pass on real trees and a real queue database, and the worker's rhythm.
#include "removal_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "timings.h"
#include "unit/removal_fixture.h"

namespace cairnvault {
namespace {

// --- one pass of the worker
using RemovalPass = RemovalTest;

TEST_F(RemovalPass, RemovesTheTreeWithoutFollowingLinksAndDeletesTheRow) {
  const fs::path backup = backup_dir_ / "m1" / "d1";
  write(backup / "nested" / "file", "data");
  fs::create_directory_symlink(outside_, backup / "nested" / "dir-link");
  fs::create_symlink(outside_ / "kept" / "data", backup / "file-link");
  fs::create_symlink("nowhere", backup / "dangling");
  queue("m1", "d1");
  queue("m1", "other", 2);

  auto left_open = run_task(removal_pass(database_, backup_dir_.string()));
  EXPECT_FALSE(left_open) << "no connection is kept after a removal";
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
  EXPECT_TRUE(fs::exists(backup_dir_ / "m1"));
  EXPECT_TRUE(fs::is_regular_file(outside_ / "kept" / "data"));
  EXPECT_EQ(rows(), (std::vector<Row>{{2, "other", "m1", 2}}));
  const std::string shown = backup.string();
  EXPECT_EQ(new_logs(), (std::vector<std::string>{"cairnvault|info|Removing backup at " + shown,
                                                  "cairnvault|info|Removed backup at " + shown}));
}

TEST_F(RemovalPass, ABackupPathThatIsALinkLosesOnlyTheLink) {
  fs::create_directory_symlink("d1", backup_dir_ / "m1" / "alias");
  write(backup_dir_ / "m1" / "d1" / "file", "data");
  queue("m1", "alias");
  run_task(removal_pass(database_, backup_dir_.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup_dir_ / "m1" / "alias")));
  EXPECT_TRUE(fs::is_regular_file(backup_dir_ / "m1" / "d1" / "file"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(RemovalPass, RowOutcomesOfEveryOtherPass) {
  write(backup_dir_ / "m1" / "a-file", "data");
  fs::create_directory_symlink(outside_, backup_dir_ / "m1" / "out");
  fs::create_directories(backup_dir_ / "m2" / "d");
  fs::create_directory_symlink("../m2", backup_dir_ / "m1" / "to-m2");
  struct Case {
    std::string name;
    std::string module, path;
    std::string backup_dir;  // empty: the real one
    std::vector<std::string> logged;
    bool row_kept;
  };
  const std::string not_inside = "cairnvault|error|Backup path is not inside backup dir!";
  const Case cases[] = {
      {"missing path", "m1", "gone", "", {}, false},
      {"dot-dot out", "m1", "../../outside", "", {not_inside}, false},
      {"absolute outside", "m1", outside_.string(), "", {not_inside}, false},
      {"link out", "m1", "out", "", {not_inside}, false},
      {"empty module and path", "", "", "", {not_inside}, false},
      {"dot-dot to backup dir", "m1", "..", "", {not_inside}, false},
      {"through a client's link into another module", "m1", "to-m2/d", "", {not_inside}, false},
      {"backup dir cannot be opened", "m1", "d1", (root_ / "no-such-dir").string(), {}, false},
      {"NUL byte",
       "m1",
       std::string("d1\0x", 4),
       "",
       {"cairnvault|error|is_directory_inside error = file name contained an unexpected NUL byte!"},
       false},
      {"a file, not a directory",
       "m1",
       "a-file",
       "",
       {"cairnvault|info|Removing backup at " + (backup_dir_ / "m1" / "a-file").string(),
        "cairnvault|error|Unable to delete backup! error = Not a directory (os error 20)"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue(c.module, c.path);
    auto left_open =
        run_task(removal_pass(database_, c.backup_dir.empty() ? backup_dir_.string() : c.backup_dir));
    EXPECT_EQ(new_logs(), c.logged);
    EXPECT_EQ(rows().size(), c.row_kept ? 1u : 0u);
    EXPECT_EQ(left_open.has_value(), !c.row_kept) << "kept open through the pause unless a removal ran";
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
  EXPECT_TRUE(run_task(removal_pass(database_, backup_dir_.string())));
  EXPECT_TRUE(new_logs().empty());

  // No database at all.
  EXPECT_FALSE(run_task(removal_pass((root_ / "no-dir" / "db.sqlite3").string(), backup_dir_.string())));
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
  EXPECT_TRUE(run_task(removal_pass(database_, backup_dir_.string())));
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
  EXPECT_TRUE(run_task(removal_pass(database_, backup_dir_.string())));
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{"cairnvault|error|Unable to get item from database! error = Invalid "
                                      "column type Null at index: 1, name: path"}));
}

TEST_F(RemovalPass, ARemovalThatTakesTheDatabaseWithItLogsTheReopen) {
  // The queue lives inside the backup being removed, so the second connection cannot be opened.
  database_ = (backup_dir_ / "m1" / "d1" / "nested" / "db.sqlite3").string();
  queue("m1", "d1");
  EXPECT_FALSE(run_task(removal_pass(database_, backup_dir_.string())));
  const std::string shown = (backup_dir_ / "m1" / "d1").string();
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{
                "cairnvault|info|Removing backup at " + shown, "cairnvault|info|Removed backup at " + shown,
                "cairnvault|error|Unable to open database! error = Open SQLite error: unable to open "
                "database file"}));
  EXPECT_FALSE(fs::exists(backup_dir_ / "m1" / "d1"));
}

// --- the worker's loop
// Runs the loop until `done` holds; a generous limit only keeps a broken build from hanging. The loop is
// stopped and the pass under way on the blocking pool waited for, before the test's io_context goes.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  bool held = false;
  for (int slice = 0; slice < 3000 && !held; ++slice) {
    io.run_for(std::chrono::milliseconds(20));
    held = done();
  }
  io.stop();
  gentle_pool().wait_idle();
  return held;
}

TEST_F(RemovalPass, WorkerMakesItsFirstPassAtOnceThenPauses) {
  fs::create_directories(backup_dir_ / "m1" / "d2");
  queue("m1", "d1", 1);
  queue("m1", "d2", 2);
  asio::io_context io;
  spawn(io, removal_worker(database_, backup_dir_.string(), Timings{.removal_pause = std::chrono::hours(1)}));
  ASSERT_TRUE(run_until(io, [&] { return rows().size() == 1; }));
  EXPECT_FALSE(fs::exists(backup_dir_ / "m1" / "d1"));
  // The next pass comes only after the pause.
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(backup_dir_ / "m1" / "d2"));
  EXPECT_EQ(rows().size(), 1u);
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
  spawn(io, removal_worker(database_, backup_dir_.string(),
                           Timings{.removal_pause = std::chrono::milliseconds(1)}));
  ASSERT_TRUE(run_until(io, [&] { return rows().empty(); }));
  for (const auto& backup : backups) EXPECT_FALSE(fs::exists(backup)) << backup;
  EXPECT_TRUE(fs::is_regular_file(outside_ / "kept" / "data"));
  const auto lines = new_logs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "cairnvault|error|Backup path is not inside backup dir!"),
            1);
  EXPECT_EQ(lines.size(), 1u + 2 * backups.size());
}

}  // namespace
}  // namespace cairnvault
