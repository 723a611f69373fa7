/*
 * Exercises a small SQLite wrapper and the backup removal queue stored through it, on real
 * database files in a temporary directory. The tests go upward in layers: raw connections and
 * statements, then opening and migrating the queue database, then queue operations, enqueueing
 * under injected disk faults, and finally damage detection. Fallible calls return a result that is
 * tested before its value or error is read, and the error texts are compared literally. Several
 * tests depend on when connections close, because in WAL mode recent rows may sit in the log
 * beside the database until a checkpoint moves them.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cairnshared/sqlite.h"
#include "cairnshared/storage/db.h"
#include "unit/cairnshared/faulty_vfs.h"
#include "unit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cairnshared::sqlite::Connection;
using cairnshared::storage::RemoveBackupQueueItem;
namespace db = cairnshared::storage;

// Reads one integer (or text, through the second helper) a statement gives on `connection`.
std::int64_t query_int(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << sql;
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  // A NULL or non-integer column gives -1, which matches none of the counts and settings the
  // callers compare with, so the caller's own check fails too.
  return statement->column_int64(0).value_or(-1);
}
std::string query_text(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << sql;
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  // The placeholder plays the part that -1 has in the integer helper: an unreadable column shows
  // up as a mismatch in the caller's comparison.
  return statement->column_text(0).value_or("<none>");
}

// GoogleTest builds a new fixture object for each test, so each test has its own `dir_` and file
// names such as db.sqlite3 can be reused without the tests meeting each other's data.
class DbFiles : public ::testing::Test {
 protected:
  // Only joins the path and creates nothing, which lets tests name files that must not exist yet.
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
};

// --- the SQLite wrapper

using SqliteWrapper = DbFiles;

TEST_F(SqliteWrapper, BindsStepsAndReadsColumnsBackVerbatim) {
  auto db = Connection::open(file("w.sqlite3"));
  ASSERT_TRUE(db) << db.error().text;
  ASSERT_TRUE(db->execute("CREATE TABLE t (n integer, s text, r real, b blob);"));
  auto insert = db->prepare("INSERT INTO t (n, s) VALUES (?, ?)");
  ASSERT_TRUE(insert) << insert.error().text;
  // The explicit length of 10 keeps the NUL and the final e. Built from the literal alone, the
  // string would stop at the NUL after 8 characters and the test would no longer cover embedded
  // NULs.
  const std::string odd("a'b`c;d\"\0e", 10);
  // This is -(2^53 + 1), which a double cannot represent, so a detour through floating point
  // anywhere on the way in or out would change the value.
  ASSERT_TRUE(insert->bind(1, std::int64_t{-9007199254740993}));
  ASSERT_TRUE(insert->bind(2, odd));
  auto done = insert->step();
  ASSERT_TRUE(done);
  // A step gives true when a row is ready and false when the statement has run to its end. An
  // INSERT returns no rows, so success here is a result that holds false.
  EXPECT_FALSE(*done);
  EXPECT_EQ(db->changes(), 1);
  EXPECT_EQ(db->last_insert_rowid(), 1);

  auto select = db->prepare("SELECT n, s, r, b FROM t");
  ASSERT_TRUE(select);
  auto row = select->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(select->column_int64(0), std::int64_t{-9007199254740993});
  EXPECT_EQ(select->column_text(1), odd);
  // Strict reads: NULL, or a value of another type, is an error naming the column.
  EXPECT_EQ(select->column_int64(2).error().text, "Invalid column type Null at index: 2, name: r");
  EXPECT_EQ(select->column_text(0).error().text, "Invalid column type Integer at index: 0, name: n");
  EXPECT_EQ(select->column_int64(1).error().text, "Invalid column type Text at index: 1, name: s");
  // The table has one row, so the second step reports the end as false rather than as an error.
  auto end = select->step();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(SqliteWrapper, ErrorsCarrySqlitesOwnMessages) {
  struct Case {
    std::string filename;
    std::string expected;
  };
  const Case open_cases[] = {
      {file("missing/dir/x.sqlite3"), "unable to open database file"},
      {dir_.str(), "unable to open database file"},  // a directory
      {file("a") + std::string(1, '\0') + "b", "unable to open database file"},
  };
  for (const auto& c : open_cases) {
    auto db = Connection::open(c.filename);
    ASSERT_FALSE(db) << c.filename;
    EXPECT_EQ(db.error().text, c.expected);
  }
  // Cut at the NUL, the third name would be the path of "a", and an open that creates files would
  // have left that file behind.
  EXPECT_FALSE(fs::exists(file("a"))) << "a NUL byte must not open a shorter name";

  auto db = Connection::open(file("e.sqlite3"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->prepare("SELECT * FROM nowhere").error().text, "no such table: nowhere");
  EXPECT_EQ(db->execute("CREATE TABLE").error().text, "incomplete input");
  ASSERT_TRUE(db->execute("CREATE TABLE t (n integer NOT NULL);"));
  auto insert = db->prepare("INSERT INTO t (n) VALUES (?)");
  ASSERT_TRUE(insert);
  // The parameter was never bound. SQLite treats an unbound parameter as NULL, which is what
  // breaks the constraint.
  EXPECT_EQ(insert->step().error().text, "NOT NULL constraint failed: t.n");
  // Stepping the failed statement again runs into the same constraint. The code is SQLite's
  // extended one, which tells NOT NULL apart from other constraint failures.
  EXPECT_EQ(insert->step().error().code, SQLITE_CONSTRAINT_NOTNULL);
  // SQLite refuses to bind to a statement that has been stepped and not reset, so a new one is
  // used to make sure that the index is what gets rejected.
  auto fresh = db->prepare("INSERT INTO t (n) VALUES (?)");
  ASSERT_TRUE(fresh);
  // Parameters are numbered from 1 and this statement has one, so 2 is the first index past the
  // end.
  EXPECT_EQ(fresh->bind(2, std::int64_t{1}).error().text, "column index out of range");
}

// Closing a connection must not invalidate statements prepared on it: this one runs for the first
// time after both closes and still yields its row.
TEST_F(SqliteWrapper, StatementMayOutliveItsConnection) {
  auto db = Connection::open(file("o.sqlite3"));
  ASSERT_TRUE(db);
  auto statement = db->prepare("SELECT 7");
  ASSERT_TRUE(statement);
  db->close();
  db->close();  // twice is harmless
  EXPECT_FALSE(db->is_open());
  auto row = statement->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(statement->column_int64(0), 7);
}

// --- the queue database

using QueueDb = DbFiles;

TEST_F(QueueDb, FirstOpenCreatesAPreparedWalDatabaseWithAnEmptyQueue) {
  const auto path = file("db.sqlite3");
  auto connection = db::get_database(path);
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(query_text(*connection, "PRAGMA journal_mode"), "wal");
  // In milliseconds, so one minute. Unlike the WAL mode, which is stored in the database file,
  // this timeout belongs to the connection and has to be set on each open.
  EXPECT_EQ(query_int(*connection, "PRAGMA busy_timeout"), 60000);
  EXPECT_EQ(query_int(*connection, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(query_int(*connection, "PRAGMA wal_autocheckpoint"), 1000);
  // SQLite keeps the text of the CREATE statement, including its line breaks and indentation, so
  // even a change of whitespace in the schema makes this comparison fail.
  EXPECT_EQ(query_text(*connection, "SELECT sql FROM sqlite_master WHERE name = 'backup_remove_queue'"),
            "CREATE TABLE backup_remove_queue (\n   id integer primary key autoincrement,\n   path text NOT "
            "NULL,\n   module text NOT NULL,\n   created_at integer NOT NULL\n)");
  // An empty queue is a successful result holding an empty list, not an error.
  auto items = db::oldest_in_queue(*connection);
  ASSERT_TRUE(items) << items.error().text;
  EXPECT_TRUE(items->empty());
}

TEST_F(QueueDb, EveryOpenCheckpointsAndTruncatesTheLog) {
  const auto path = file("db.sqlite3");
  {
    auto connection = db::get_database(path);
    ASSERT_TRUE(connection);
    // Keep the log non-empty when this connection closes: another reader stops the close's checkpoint.
    auto reader = Connection::open(path);
    ASSERT_TRUE(reader);
    // BEGIN alone takes no lock in SQLite; the SELECT is what starts the read transaction. It runs
    // before the inserts, so the reader stays on a snapshot older than the rows added next.
    ASSERT_TRUE(reader->execute("BEGIN; SELECT count(*) FROM backup_remove_queue;"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(db::insert_to_queue(*connection, "d", "m", i));
    connection->close();
    EXPECT_GT(fs::file_size(path + "-wal"), 0u);
  }
  auto connection = db::get_database(path);
  ASSERT_TRUE(connection);
  // The size is taken while the connection is open, because the last connection to close normally
  // deletes the log, and `file_size` throws for a file that does not exist.
  EXPECT_EQ(fs::file_size(path + "-wal"), 0u);
}

TEST_F(QueueDb, ExistingFilesWithoutTheTableGetIt) {
  // An empty file, and a database of someone else's with other tables: the table is made on open.
  const auto empty = file("empty.sqlite3");
  // The temporary stream creates the file and closes it at the end of the statement, leaving zero
  // bytes, which SQLite accepts as an empty database.
  std::ofstream{empty};
  const auto other = file("other.sqlite3");
  {
    auto raw = Connection::open(other);
    ASSERT_TRUE(raw && raw->execute("CREATE TABLE unrelated (x integer); INSERT INTO unrelated VALUES (3);"));
  }
  for (const auto& path : {empty, other}) {
    auto connection = db::get_database(path);
    ASSERT_TRUE(connection) << path << ": " << connection.error().text;
    // The insert gives the number of rows added, not the new row's id.
    EXPECT_EQ(db::insert_to_queue(*connection, "d", "m", 1), 1) << path;
    auto items = db::oldest_in_queue(*connection);
    ASSERT_TRUE(items) << items.error().text;
    EXPECT_EQ(items->size(), 1u);
  }
  // Opened once more to show that adding the queue table left the other table and its row as they
  // were.
  auto connection = db::get_database(other);
  EXPECT_EQ(query_int(*connection, "SELECT x FROM unrelated"), 3);
}

TEST_F(QueueDb, OpenFailuresCarryTheirStepsMessage) {
  const auto garbage = file("garbage.sqlite3");
  std::ofstream{garbage} << std::string(4096, 'x');
  const auto clash = file("clash.sqlite3");
  {
    auto raw = Connection::open(clash);
    ASSERT_TRUE(raw && raw->execute("CREATE TABLE x (a); CREATE INDEX backup_remove_queue ON x (a);"));
  }
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {file("no/such/dir/db.sqlite3"), "Open SQLite error: unable to open database file"},
      {dir_.str(), "Open SQLite error: unable to open database file"},
      {garbage, "SQLite pragma error: file is not a database"},
      {clash, "SQLite migration error: there is already an index named backup_remove_queue"},
  };
  for (const auto& c : cases) {
    auto connection = db::get_database(c.path);
    ASSERT_FALSE(connection) << c.path;
    EXPECT_EQ(connection.error().text, c.expected);
  }
}

TEST_F(QueueDb, QueueKeepsValuesVerbatimOrdersByAgeAndNeverReusesIds) {
  auto connection = db::get_database(file("db.sqlite3"));
  ASSERT_TRUE(connection);
  const std::string odd_path = "it's \"quoted\"; DROP TABLE `backup_remove_queue`; --";
  const std::string odd_module = "m`1';";
  // The newest entry goes in first, so that order by id and order by age differ: ids 1, 2, 3 get
  // the times 300, 100, 200, and oldest first means ids 2, 3, 1.
  ASSERT_EQ(db::insert_to_queue(*connection, "late", "m", 300), 1);
  ASSERT_EQ(db::insert_to_queue(*connection, odd_path, odd_module, 100), 1);
  ASSERT_EQ(db::insert_to_queue(*connection, odd_path, odd_module, 200), 1);  // the same backup twice
  EXPECT_EQ(db::queue_length(*connection), 3);
  // Several at once, oldest first; asking for more than there are gives them all.
  for (const std::int64_t count : {2, 5}) {
    auto oldest = db::oldest_in_queue(*connection, count);
    ASSERT_TRUE(oldest) << oldest.error().text;
    std::vector<std::int64_t> ages;
    for (const auto& item : *oldest) ages.push_back(item.created_at);
    EXPECT_EQ(ages,
              (count == 2 ? std::vector<std::int64_t>{100, 200} : std::vector<std::int64_t>{100, 200, 300}));
  }

  std::vector<RemoveBackupQueueItem> taken;
  for (;;) {
    // Without a count at most one item is returned. Taking the front item and deleting it by id
    // until the list is empty drains the queue in age order.
    auto items = db::oldest_in_queue(*connection);
    ASSERT_TRUE(items) << items.error().text;
    ASSERT_LE(items->size(), 1u);
    if (items->empty()) break;
    taken.push_back(items->front());
    EXPECT_EQ(db::delete_from_queue(*connection, items->front().id), 1);
    EXPECT_EQ(db::delete_from_queue(*connection, items->front().id), 0);  // already gone: not an error
  }
  const std::vector<RemoveBackupQueueItem> expected = {
      {2, odd_path, odd_module, 100}, {3, odd_path, odd_module, 200}, {1, "late", "m", 300}};
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(db::queue_length(*connection), 0);

  // Ids of deleted rows are never handed out again, not even after a reopen.
  connection->close();
  connection = db::get_database(file("db.sqlite3"));
  ASSERT_TRUE(connection);
  ASSERT_EQ(db::insert_to_queue(*connection, "d", "m", 1), 1);
  auto items = db::oldest_in_queue(*connection);
  ASSERT_TRUE(items && items->size() == 1);
  // Ids 1 to 3 were used and the table is empty now. AUTOINCREMENT remembers the highest id in the
  // database itself, so the next is 4; a plain integer primary key would start again at 1.
  EXPECT_EQ(items->front().id, 4);
}

TEST_F(QueueDb, StatementFailuresAreSqlitesMessages) {
  const auto path = file("db.sqlite3");
  {
    // A table made by hand without the constraints, holding a NULL: reading that row fails.
    auto raw = Connection::open(path);
    ASSERT_TRUE(raw && raw->execute("CREATE TABLE backup_remove_queue (id integer primary key autoincrement, "
                                    "path text, module text, created_at integer);"
                                    "INSERT INTO backup_remove_queue (path, module, created_at) "
                                    "VALUES (NULL, 'm', 1);"));
  }
  // The open succeeds because a table with the queue's name is already there. It is not compared
  // with the expected schema, so the NULL comes to light only when the row is read.
  auto connection = db::get_database(path);
  ASSERT_TRUE(connection);
  auto items = db::oldest_in_queue(*connection);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().text, "Invalid column type Null at index: 1, name: path");

  // Dropping the table under an open connection makes the four operations below fail with SQLite's
  // bare message, without the step prefixes that opening adds.
  ASSERT_TRUE(connection->execute("DROP TABLE backup_remove_queue;"));
  const std::string missing = "no such table: backup_remove_queue";
  EXPECT_EQ(db::insert_to_queue(*connection, "d", "m", 1).error().text, missing);
  EXPECT_EQ(db::delete_from_queue(*connection, 1).error().text, missing);
  EXPECT_EQ(db::oldest_in_queue(*connection).error().text, missing);
  EXPECT_EQ(db::queue_length(*connection).error().text, missing);
}

TEST_F(QueueDb, ALockedDatabaseIsWaitedForInsteadOfFailingAtOnce) {
  const auto path = file("db.sqlite3");
  auto holder = db::get_database(path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE;"));  // the write lock, held until COMMIT

  std::atomic<bool> done{false};
  // Starts at 0, so the final check for 1 can pass only if the writer's insert has stored its
  // result.
  cairnshared::Result<std::int64_t> inserted = 0;
  std::thread writer([&] {
    // The writer needs its own connection to compete for the lock. It may meet the lock while
    // opening or while inserting, and either way has to wait instead of returning an error.
    auto connection = db::get_database(path);
    inserted =
        connection ? db::insert_to_queue(*connection, "d", "m", 1) : std::unexpected(connection.error());
    done = true;
  });
  // Give the writer time to run into the lock; whatever it got to, it cannot finish while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(holder->execute("COMMIT;"));
  // `inserted` is not atomic. The join is what makes the writer's assignment visible here, so the
  // value must not be read earlier.
  writer.join();
  ASSERT_TRUE(inserted) << inserted.error().text;
  EXPECT_EQ(*inserted, 1);
}

TEST_F(QueueDb, ConcurrentFirstOpensOfANewFileNeitherStallNorFail) {
  // Several requests at once on a daemon's first start: all of them must get their row in.
  constexpr int kRounds = 20, kThreads = 8;
  // The race is over creating the file, its WAL mode and its table, which happens once per file.
  // Each round therefore uses a new name, giving 20 chances to hit an unlucky interleaving.
  for (int round = 0; round < kRounds; ++round) {
    const auto path = file("fresh" + std::to_string(round) + ".sqlite3");
    // Each thread writes only the element at its own index and the vector is not resized, so no
    // lock is needed. The main thread reads it after the joins.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // `i` is copied because the loop goes on changing it; the path and the errors can be
      // captured by reference since they live until the threads are joined.
      threads.emplace_back([&, i] {
        auto connection = db::get_database(path);
        if (!connection) {
          errors[i] = connection.error().text;
        } else if (auto inserted = db::insert_to_queue(*connection, "d", "m", i); !inserted) {
          errors[i] = inserted.error().text;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // An empty string means that the thread succeeded. Comparing whole vectors prints all the
    // failures of a round together.
    ASSERT_EQ(errors, std::vector<std::string>(kThreads)) << "round " << round;
    auto connection = db::get_database(path);
    ASSERT_TRUE(connection);
    EXPECT_EQ(query_int(*connection, "SELECT count(*) FROM backup_remove_queue"), kThreads);
  }
}

// --- queueing a removal whose answer holds

// What the process would leave if it were killed now: the database and its log copied as they are, and
// opened elsewhere, which recovers the log as a restart would. Gives the number of rows with path `dir`.
std::int64_t rows_after_a_crash(const std::string& path, const fs::path& elsewhere, const std::string& dir) {
  // `copy_file` throws if its target exists, so each call needs a directory that has not been used
  // before.
  fs::create_directories(elsewhere);
  const fs::path copy = elsewhere / "db.sqlite3";
  fs::copy_file(path, copy);
  // SQLite finds a log by the database's name plus "-wal", so the copy has to be named after the
  // copied database. The shared-memory index is not copied, as SQLite rebuilds it from the log
  // during recovery.
  if (fs::exists(path + "-wal")) fs::copy_file(path + "-wal", copy.string() + "-wal");
  auto connection = Connection::open(copy.string());
  // `dir` is pasted into the SQL unescaped, so it must not contain a single quote.
  return query_int(*connection, "SELECT count(*) FROM backup_remove_queue WHERE path = '" + dir + "'");
}

// The view of a normal reopen, in contrast to the crash copy: it opens the file itself through
// `get_database`, which also checkpoints the log. A test that wants both views has to take the
// crash copy first.
std::int64_t rows(const std::string& path, const std::string& dir) {
  auto connection = db::get_database(path);
  EXPECT_TRUE(connection) << connection.error().text;
  return query_int(*connection, "SELECT count(*) FROM backup_remove_queue WHERE path = '" + dir + "'");
}

class EnqueueRemoval : public DbFiles {
 protected:
  // Lives in the fixture, so it exists before a test body opens its first connection and is
  // destroyed after the body's local connections have closed.
  FaultyVfs vfs_;
};

TEST_F(EnqueueRemoval, QueuesAtOnceWhenNothingFails) {
  const auto path = file("db.sqlite3");
  auto connection = db::get_database(path);
  ASSERT_TRUE(connection);
  // The connection is moved in and must not be used afterwards. The path goes along with it, and
  // the stored row is then read back through a new connection.
  const db::EnqueueOutcome queued = db::enqueue_removal(std::move(*connection), path, "d'; --", "m`", 7);
  EXPECT_EQ(queued.outcome, db::Enqueued::queued);
  EXPECT_EQ(queued.id, 1);
  EXPECT_FALSE(queued.insert_error);
  // After a plain success there is no insert error and no further look at the file; the flag is
  // true only in the tests where the commit's sync fails.
  EXPECT_FALSE(queued.looked_into);
  auto reader = db::get_database(path);
  const std::vector<RemoveBackupQueueItem> expected = {{1, "d'; --", "m`", 7}};
  EXPECT_EQ(db::oldest_in_queue(*reader), expected);
}

// The answer must hold whatever happens next: a row that is not queued must not come back when the log is
// recovered after a crash, and one that is queued must be there.
TEST_F(EnqueueRemoval, TheOutcomeIsWhatACrashRightAfterLeaves) {
  // A case sets up the file, the faults and the neighbouring connection, then names the whole
  // expected answer. The insert error is expected even where the outcome is `queued`: the insert
  // reported a failure, yet its row turned out to be in the recovered log.
  struct Case {
    std::string name;
    Faults faults;
    bool worker_connection;  // another connection open, as the removal worker's between passes
    int earlier_rows;
    db::Enqueued expected;
    bool looked_into;
    std::string insert_error;
  };
  const Case cases[] = {
      {"the commit's sync fails while another connection is open",
       {.failing_commit_syncs = 1},
       true,
       0,
       db::Enqueued::not_queued,
       true,
       "disk I/O error"},
      {"the same behind earlier rows",
       {.failing_commit_syncs = 1},
       true,
       2,
       db::Enqueued::not_queued,
       true,
       "disk I/O error"},
      {"the commit's sync fails, no other connection",
       {.failing_commit_syncs = 1},
       false,
       0,
       db::Enqueued::not_queued,
       true,
       "disk I/O error"},
      {"the commit's sync fails and the log outlives the connection: the reopen recovers the row",
       {.failing_commit_syncs = 1, .failing_log_deletions = 1},
       false,
       0,
       db::Enqueued::queued,
       true,
       "disk I/O error"},
      {"the disk is full: no commit is left behind",
       {.disk_full = true},
       true,
       2,
       db::Enqueued::not_queued,
       false,
       "database or disk is full"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = file("case" + std::to_string(++n) + ".sqlite3");
    {
      auto setup = db::get_database(path);
      ASSERT_TRUE(setup);
      for (int i = 0; i < c.earlier_rows; ++i) ASSERT_TRUE(db::insert_to_queue(*setup, "earlier", "m", i));
    }
    std::optional<Connection> worker;
    // Held open until the end of the iteration. While it exists, closing another connection is not
    // the last close, so SQLite neither checkpoints nor deletes the log at that point.
    if (c.worker_connection) worker = std::move(*db::get_database(path));
    auto connection = db::get_database(path);
    ASSERT_TRUE(connection);

    // Armed only after the setup and the opens, and disarmed straight after the call, so that the
    // faults hit `enqueue_removal` and not the preparation or the checks.
    vfs_.arm(c.faults);
    const db::EnqueueOutcome queued = db::enqueue_removal(std::move(*connection), path, "d", "m", 100);
    vfs_.disarm();

    EXPECT_EQ(queued.outcome, c.expected);
    EXPECT_EQ(queued.looked_into, c.looked_into);
    ASSERT_TRUE(queued.insert_error);
    EXPECT_EQ(queued.insert_error->text, c.insert_error);
    // In these cases the faults run out or leave no commit behind, so a definite answer is reached
    // without a second error.
    EXPECT_FALSE(queued.settle_error);
    const std::int64_t expected_rows = c.expected == db::Enqueued::queued ? 1 : 0;
    // Has to come before `rows`, whose open checkpoints the log and would change the files that
    // this copy is meant to capture as they were left.
    EXPECT_EQ(rows_after_a_crash(path, dir_.path() / ("crash" + std::to_string(n)), "d"), expected_rows);
    EXPECT_EQ(rows(path, "d"), expected_rows);
    // The id of a row that may have been in the log is never handed out again.
    auto later = db::get_database(path);
    ASSERT_TRUE(later);
    ASSERT_TRUE(db::insert_to_queue(*later, "later", "m", 200));
    // Only where the file was looked into could the failed insert's id have reached the log. With
    // a full disk no commit was left, so the id is not compared.
    if (c.looked_into) {
      EXPECT_GT(later->last_insert_rowid(), queued.id);
    }
  }
}

TEST_F(EnqueueRemoval, AFileThatKeepsFailingLeavesTheOutcomeUnknown) {
  const auto path = file("db.sqlite3");
  auto worker = db::get_database(path);
  auto connection = db::get_database(path);
  ASSERT_TRUE(worker && connection);
  // One failing sync can still be settled, as the cases above show. With 100 in store the attempt
  // to settle fails as well, so neither `queued` nor `not_queued` can be promised and both errors
  // are reported.
  vfs_.arm({.failing_commit_syncs = 100});
  const db::EnqueueOutcome queued = db::enqueue_removal(std::move(*connection), path, "d", "m", 100);
  EXPECT_EQ(queued.outcome, db::Enqueued::unknown);
  EXPECT_TRUE(queued.looked_into);
  EXPECT_EQ(queued.insert_error->text, "disk I/O error");
  ASSERT_TRUE(queued.settle_error);
  EXPECT_EQ(queued.settle_error->text, "disk I/O error");
}

// --- damage

TEST_F(QueueDb, FindDamageTellsWhatIsWrongAndCreatesNothing) {
  // The block below closes the only connection, which moves the log's content into the main file.
  // Copying that one file later therefore takes all three rows along.
  const auto healthy = file("healthy.sqlite3");
  {
    auto connection = db::get_database(healthy);
    ASSERT_TRUE(connection);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db::insert_to_queue(*connection, "d", "m", i));
  }
  struct Case {
    std::string name;
    std::uintmax_t offset;  // in the file; its pages are 4096 bytes, the table's is page 2
    std::string bytes;
    std::string finding;   // empty: healthy
    bool operations_fail;  // the queue's own operations fail with an error that says so
  };
  // The last case overwrites bytes 8096 to 8191, the final 96 of page 2. SQLite fills a page with
  // rows from its end, so the three small rows are hit while the page's header stays intact, and
  // the finding names cells instead of calling the file malformed.
  const Case cases[] = {
      {"healthy", 0, "", "", false},
      {"header page overwritten", 0, std::string(100, 'x'), "file is not a database", true},
      {"table page overwritten", 4096, "\x0d" + std::string(4095, '\xa5'), "database disk image is malformed",
       true},
      {"the table's rows zeroed", 4096 + 4000, std::string(96, '\0'),
       "*** in database main ***; On tree page 2 cell 1: Rowid 0 out of order; On tree page 2 cell 0: Rowid "
       "0 "
       "out of order; Fragmentation of 16 bytes reported as 0 on page 2",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = file("case " + c.name + ".sqlite3");
    // Each case damages its own copy, so one case's damage does not leak into the next.
    fs::copy_file(healthy, path);
    {
      // Opening for both reading and writing keeps the existing content; an output-only stream
      // would truncate the file before the bytes are placed.
      std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(static_cast<std::streamoff>(c.offset));
      out.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    }
    auto found = db::find_damage(path);
    ASSERT_TRUE(found) << found.error().text;
    // A check that ran but found nothing gives an empty optional, which becomes the empty
    // `finding` of the healthy case.
    EXPECT_EQ(found->value_or(""), c.finding);
    if (!c.operations_fail) continue;
    // What the queue's own operations then say counts as damage too.
    auto connection = db::get_database(path);
    std::optional<cairnshared::Error> failed;
    if (!connection) {
      failed = connection.error();
    } else if (auto items = db::oldest_in_queue(*connection); !items) {
      failed = items.error();
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(db::is_damage(*failed)) << failed->text;
  }

  // No file yet is no damage, and the check does not make one; a check that cannot run is an error.
  auto nothing = db::find_damage(file("missing.sqlite3"));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(fs::exists(file("missing.sqlite3")));
  auto unopenable = db::find_damage(dir_.str());
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().text, "unable to open database file");
  EXPECT_FALSE(db::is_damage(unopenable.error()));
  // A busy database is a passing state of an intact file, so it must not be classed as damage.
  EXPECT_FALSE(
      db::is_damage(cairnshared::Error{cairnshared::ErrorKind::other, "database is locked", SQLITE_BUSY}));
}

}  // namespace
