/*
 * Exercises the SQLite wrapper on real database files: values bound to a prepared statement must
 * come back unchanged, failures must carry exact message texts, and a statement must still run
 * after its connection is closed. The fixture gives every test an empty directory and deletes it
 * afterwards. Calls return a value or an error with text and code, so the tests check a result
 * before they dereference it. The value of a step is itself a flag: true for a row to read, false
 * at the end.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "cairnshared/sqlite.h"

namespace {

namespace fs = std::filesystem;
using cairnshared::sqlite::Connection;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs going on at the same time apart, and the test's name keeps the
    // tests of one run apart.
    dir_ = fs::temp_directory_path() / ("queue_db_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed may have left a directory of this name behind; with its old database,
    // CREATE TABLE t would fail.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// --- the SQLite wrapper

using SqliteWrapper = TempDir;

TEST_F(SqliteWrapper, BindsStepsAndReadsColumnsBackVerbatim) {
  auto db = Connection::open(file("w.sqlite3"));
  ASSERT_TRUE(db) << db.error().text;
  ASSERT_TRUE(db->execute("CREATE TABLE t (n integer, s text, r real, b blob);"));
  auto insert = db->prepare("INSERT INTO t (n, s) VALUES (?, ?)");
  ASSERT_TRUE(insert) << insert.error().text;
  // The length is given because the text holds a NUL as its ninth byte: without it the string
  // would end after 8 of its 10 bytes.
  const std::string odd("a'b`c;d\"\0e", 10);
  // This is -(2^53 + 1), which a double cannot hold: a detour through floating point would give
  // back ...992 instead of ...993.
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
  // SQLite itself would turn the integer into text here; the wrapper has to refuse instead.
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
      {dir_.string(), "unable to open database file"},  // a directory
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
  // Nothing was bound, and SQLite takes an unbound parameter as NULL, which the column forbids.
  EXPECT_EQ(insert->step().error().text, "NOT NULL constraint failed: t.n");
  // Stepping again must fail the same way, with the extended code that names the NOT NULL rule,
  // not the general SQLITE_CONSTRAINT.
  EXPECT_EQ(insert->step().error().code, SQLITE_CONSTRAINT_NOTNULL);
  auto fresh = db->prepare("INSERT INTO t (n) VALUES (?)");
  ASSERT_TRUE(fresh);
  // Parameters count from 1, unlike the columns read above, which count from 0; with a single "?",
  // index 2 is one too far.
  EXPECT_EQ(fresh->bind(2, std::int64_t{1}).error().text, "column index out of range");
}

TEST_F(SqliteWrapper, StatementMayOutliveItsConnection) {
  auto db = Connection::open(file("o.sqlite3"));
  ASSERT_TRUE(db);
  // Prepared but not yet stepped, so the query does all its work after the close.
  auto statement = db->prepare("SELECT 7");
  ASSERT_TRUE(statement);
  db->close();
  db->close();  // twice is harmless
  EXPECT_FALSE(db->is_open());
  auto row = statement->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(statement->column_int64(0), 7);
}

}  // namespace
