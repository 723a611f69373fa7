#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cairnshared/storage/db.h"
#include "log_capture.h"
#include "logging.h"
#include "removal.h"
#include "run_task.h"
#include "runtime.h"
#include "temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;
namespace db = cairnshared::storage;
using cairnshared::sqlite::Connection;
using Reply = cairnshared::storage_server::RemoveBackup;

struct Row {
  std::int64_t id;
  std::string path;
  std::string module;
  std::int64_t created_at;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{" << row.id << ", " << row.path << ", " << row.module << ", " << row.created_at << "}";
}

class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    backup_dir_ = root_ / "backup";
    outside_ = root_ / "outside";
    fs::create_directories(backup_dir_ / "m1" / "d1" / "nested");
    fs::create_directories(outside_ / "kept");
    write(outside_ / "kept" / "data", "outside");
    database_ = (root_ / "db.sqlite3").string();
    config_.backup_dir = backup_dir_.string();
    config_.database_path = database_;
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  std::vector<Row> rows() const {
    std::vector<Row> all;
    auto connection = Connection::open(database_);
    EXPECT_TRUE(connection);
    // The worker's pass runs on another thread and may hold the database a moment (its checkpoint).
    EXPECT_TRUE(connection->execute("PRAGMA busy_timeout = 10000"));
    auto select =
        connection->prepare("SELECT id, path, module, created_at FROM backup_remove_queue ORDER BY id");
    if (!select) return all;  // no table yet
    while (select->step().value_or(false)) {
      all.push_back({*select->column_int64(0), *select->column_text(1), *select->column_text(2),
                     *select->column_int64(3)});
    }
    return all;
  }

  void queue(const std::string& module, const std::string& path, std::int64_t created_at = 1) {
    auto connection = db::get_database(database_);
    ASSERT_TRUE(connection) << connection.error().text;
    ASSERT_EQ(db::insert_to_queue(*connection, path, module, created_at), 1);
  }

  Reply remove_backup(const std::string& module, const std::string& dir) {
    return handle_remove_backup(config_, {{module, dir}});
  }

  // The lines logged since the last call.
  std::vector<std::string> new_logs() {
    auto lines = capture_.lines();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen_), lines.end());
    seen_ = lines.size();
    return fresh;
  }

  TempDir temp_;
  fs::path root_, backup_dir_, outside_;
  std::string database_;
  cairnshared::Config config_;
  LogCapture capture_{{&logs::main()}};
  std::size_t seen_ = 0;
};

const Reply kAccepted{cairnshared::success<std::int32_t>(0)};
Reply refused(const std::string& text) {
  return Reply{cairnshared::failure<std::int32_t>(text)};
}

// --- the RemoveBackup request

using RemoveBackupRequest = RemovalTest;

TEST_F(RemoveBackupRequest, QueuesAnExistingBackupVerbatimAndAtOnce) {
  const std::string odd = "it's; `odd` \"dir\"";
  fs::create_directories(backup_dir_ / "m`;'" / odd);
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_EQ(remove_backup("m1", "d1"), kAccepted);
  EXPECT_EQ(remove_backup("m1", "d1"), kAccepted);  // the same backup twice: two rows
  EXPECT_EQ(remove_backup("m`;'", odd), kAccepted);
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  EXPECT_TRUE(fs::exists(backup_dir_ / "m1" / "d1")) << "queued, not removed";
  const auto queued = rows();
  ASSERT_EQ(queued.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"d1", "m1"}, {"d1", "m1"}, {odd, "m`;'"}};
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(std::pair(queued[i].path, queued[i].module), expected[i]);
    EXPECT_GE(queued[i].created_at, before);
    EXPECT_LE(queued[i].created_at, after);
  }
  EXPECT_TRUE(new_logs().empty());
}

TEST_F(RemoveBackupRequest, AnswersAndLogsEveryRefusal) {
  fs::create_symlink(outside_, backup_dir_ / "m1" / "out");
  fs::create_directories(backup_dir_ / "m2" / "d");
  fs::create_directory_symlink("../m2", backup_dir_ / "m1" / "to-m2");
  write(root_ / "not-a-dir", "");
  struct Case {
    std::string name;
    std::string module, dir;
    std::function<void(cairnshared::Config&)> setup;
    Reply reply;
    std::vector<std::string> logged;
  };
  const std::string outside_text = outside_.string();
  const Case cases[] = {
      {"missing backup",
       "m1",
       "nope",
       nullptr,
       kAccepted,
       {"cairnvault|warning|RemoveBackup: Backup path doesnt exists!"}},
      {"backup dir itself", "", "", nullptr, refused("Directory is not in the backup dir!"), {}},
      {"dot-dot to backup dir", "m1", "..", nullptr, refused("Directory is not in the backup dir!"), {}},
      {"absolute outside", "m1", outside_text, nullptr, refused("Directory is not in the backup dir!"), {}},
      {"link to outside", "m1", "out", nullptr, refused("Directory is not in the backup dir!"), {}},
      {"through a client's link into another module",
       "m1",
       "to-m2/d",
       nullptr,
       refused("Directory is not in the backup dir!"),
       {}},
      {"backup dir cannot be opened",
       "m1",
       "d1",
       [&](cairnshared::Config& c) { c.backup_dir = (root_ / "no-such-dir").string(); },
       kAccepted,
       {"cairnvault|warning|RemoveBackup: Backup path doesnt exists!"}},
      {"NUL byte",
       "m1",
       std::string("d1\0x", 4),
       nullptr,
       refused("file name contained an unexpected NUL byte"),
       {"cairnvault|error|Unable to delete backup! error = file name contained an unexpected NUL byte"}},
      {"database cannot be opened",
       "m1",
       "d1",
       [&](cairnshared::Config& c) { c.database_path = (root_ / "not-a-dir" / "db.sqlite3").string(); },
       refused("Open SQLite error: unable to open database file"),
       {"cairnvault|error|Unable get database for remove queue! error = Open SQLite error: unable to open "
        "database "
        "file"}},
      {"insert fails",
       "m1",
       "d1",
       [&](cairnshared::Config& c) {
         c.database_path = (root_ / "foreign.sqlite3").string();
         auto foreign = Connection::open(c.database_path);
         ASSERT_TRUE(foreign && foreign->execute("CREATE TABLE backup_remove_queue (x integer);"));
       },
       refused("table backup_remove_queue has no column named path"),
       {"cairnvault|error|Unable get insert to queue! error = table backup_remove_queue has no column named "
        "path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cairnshared::Config config = config_;
    if (c.setup) c.setup(config);
    EXPECT_EQ(handle_remove_backup(config, {{c.module, c.dir}}), c.reply);
    EXPECT_EQ(new_logs(), c.logged);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(fs::exists(outside_ / "kept" / "data"));
  }
}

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
  spawn(io, removal_worker(database_, backup_dir_.string(), std::chrono::hours(1)));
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
  spawn(io, removal_worker(database_, backup_dir_.string(), std::chrono::milliseconds(1)));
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
