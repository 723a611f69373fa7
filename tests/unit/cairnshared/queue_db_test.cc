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
  return statement->column_int64(0).value_or(-1);
}
std::string query_text(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << sql;
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  return statement->column_text(0).value_or("<none>");
}

class DbFiles : public ::testing::Test {
 protected:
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
  const std::string odd("a'b`c;d\"\0e", 10);
  ASSERT_TRUE(insert->bind(1, std::int64_t{-9007199254740993}));
  ASSERT_TRUE(insert->bind(2, odd));
  auto done = insert->step();
  ASSERT_TRUE(done);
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
  EXPECT_FALSE(fs::exists(file("a"))) << "a NUL byte must not open a shorter name";

  auto db = Connection::open(file("e.sqlite3"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->prepare("SELECT * FROM nowhere").error().text, "no such table: nowhere");
  EXPECT_EQ(db->execute("CREATE TABLE").error().text, "incomplete input");
  ASSERT_TRUE(db->execute("CREATE TABLE t (n integer NOT NULL);"));
  auto insert = db->prepare("INSERT INTO t (n) VALUES (?)");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->step().error().text, "NOT NULL constraint failed: t.n");
  EXPECT_EQ(insert->step().error().code, SQLITE_CONSTRAINT_NOTNULL);
  auto fresh = db->prepare("INSERT INTO t (n) VALUES (?)");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->bind(2, std::int64_t{1}).error().text, "column index out of range");
}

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
  EXPECT_EQ(query_int(*connection, "PRAGMA busy_timeout"), 60000);
  EXPECT_EQ(query_int(*connection, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(query_int(*connection, "PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_EQ(query_text(*connection, "SELECT sql FROM sqlite_master WHERE name = 'backup_remove_queue'"),
            "CREATE TABLE backup_remove_queue (\n   id integer primary key autoincrement,\n   path text NOT "
            "NULL,\n   module text NOT NULL,\n   created_at integer NOT NULL\n)");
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
    ASSERT_TRUE(reader->execute("BEGIN; SELECT count(*) FROM backup_remove_queue;"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(db::insert_to_queue(*connection, "d", "m", i));
    connection->close();
    EXPECT_GT(fs::file_size(path + "-wal"), 0u);
  }
  auto connection = db::get_database(path);
  ASSERT_TRUE(connection);
  EXPECT_EQ(fs::file_size(path + "-wal"), 0u);
}

TEST_F(QueueDb, ExistingFilesWithoutTheTableGetIt) {
  // An empty file, and a database of someone else's with other tables: the table is made on open.
  const auto empty = file("empty.sqlite3");
  std::ofstream{empty};
  const auto other = file("other.sqlite3");
  {
    auto raw = Connection::open(other);
    ASSERT_TRUE(raw && raw->execute("CREATE TABLE unrelated (x integer); INSERT INTO unrelated VALUES (3);"));
  }
  for (const auto& path : {empty, other}) {
    auto connection = db::get_database(path);
    ASSERT_TRUE(connection) << path << ": " << connection.error().text;
    EXPECT_EQ(db::insert_to_queue(*connection, "d", "m", 1), 1) << path;
    auto items = db::oldest_in_queue(*connection);
    ASSERT_TRUE(items) << items.error().text;
    EXPECT_EQ(items->size(), 1u);
  }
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
  auto connection = db::get_database(path);
  ASSERT_TRUE(connection);
  auto items = db::oldest_in_queue(*connection);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().text, "Invalid column type Null at index: 1, name: path");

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
  cairnshared::Result<std::int64_t> inserted = 0;
  std::thread writer([&] {
    auto connection = db::get_database(path);
    inserted =
        connection ? db::insert_to_queue(*connection, "d", "m", 1) : std::unexpected(connection.error());
    done = true;
  });
  // Give the writer time to run into the lock; whatever it got to, it cannot finish while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(holder->execute("COMMIT;"));
  writer.join();
  ASSERT_TRUE(inserted) << inserted.error().text;
  EXPECT_EQ(*inserted, 1);
}

TEST_F(QueueDb, ConcurrentFirstOpensOfANewFileNeitherStallNorFail) {
  // Several requests at once on a daemon's first start: all of them must get their row in.
  constexpr int kRounds = 20, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    const auto path = file("fresh" + std::to_string(round) + ".sqlite3");
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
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
    ASSERT_EQ(errors, std::vector<std::string>(kThreads)) << "round " << round;
    auto connection = db::get_database(path);
    ASSERT_TRUE(connection);
    EXPECT_EQ(query_int(*connection, "SELECT count(*) FROM backup_remove_queue"), kThreads);
  }
}

}  // namespace
