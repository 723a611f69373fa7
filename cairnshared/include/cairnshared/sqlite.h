// A thin RAII wrapper over SQLite's C API: one connection, its prepared statements, and SQLite's own
// error messages as error values.
//
// Contract:
// - Every failure is an Error of kind `other` whose `text` is SQLite's message for it (sqlite3_errmsg of
//   the connection, e.g. "database is locked", "no such table: t") and whose `code` is SQLite's extended
//   result code. Callers that wrap the message ("Open SQLite error: {}") do so themselves.
// - A Connection is move-only and closes its handle when destroyed or when close() is called; closing
//   twice is harmless. A Statement must be used on the thread of one task at a time, like its connection;
//   a Statement that outlives its Connection keeps the handle alive until the statement is destroyed
//   (sqlite3_close_v2), so no order of destruction can use a freed handle.
// - Parameters are bound by their 1-based index, texts are copied by SQLite at bind time, and values are
//   never spliced into statement text.
// - Column reads are 0-based and strict: an integer column must hold an INTEGER and a text column TEXT;
//   anything else (NULL included) fails with "Invalid column type {Null|Integer|Real|Text|Blob} at index:
//   {i}, name: {column name}", and TEXT that is not valid UTF-8 with "Conversion error from type Text at
//   index: {i}, {what the UTF-8 check found}".
// - SQLite's messages are passed on as text: bytes in them that are not UTF-8 (from names in the file)
//   are shown as U+FFFD.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cairnshared/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace cairnshared::sqlite {

class Statement;

// Bytes bound or read as a BLOB: names of the file system, which need not be text.
struct Blob {
  std::string_view bytes;
};

class Connection {
 public:
  // Opens the file for reading and writing, creating it when missing. The error text is SQLite's
  // description of the failure (e.g. "unable to open database file"); a name holding a NUL byte is
  // refused with that same text, since SQLite would silently open a shorter name.
  static Result<Connection> open(const std::string& filename);
  // The same for a file that must already exist: a missing one is not created (SQLite's "unable to open
  // database file").
  static Result<Connection> open_existing(const std::string& filename);
  // Opens an existing database for reading only, through the named VFS (registered by the caller), which
  // gives `filename` its meaning. Errors as for open().
  static Result<Connection> open_read_only(const std::string& filename, const char* vfs);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs statement text that binds nothing (PRAGMAs, schema text); result rows are discarded.
  Result<void> execute(const std::string& sql);
  // Prepares one statement (the text after the first statement, if any, is ignored).
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // Id of the most recently inserted row on this connection.
  std::int64_t last_insert_rowid() const;

  // Bounds for a database whose content nobody vouches for: every statement fails with SQLite's
  // "interrupted" once `time` has passed from now, and no text or blob longer than `length` bytes is made
  // ("string or blob too big").
  void limit(std::chrono::steady_clock::duration time, int length);

  bool is_open() const { return db_ != nullptr; }
  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<Connection> open_with(const std::string& filename, int flags, const char* vfs);
  Error last_error() const;

  sqlite3* db_ = nullptr;
  // Where the progress handler reads the deadline: it must not move with the connection.
  std::unique_ptr<std::chrono::steady_clock::time_point> deadline_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, Blob blob);
  // NULL for nullopt, the value otherwise.
  template <class Value>
  Result<void> bind(int index, const std::optional<Value>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  Result<void> bind_null(int index);

  // Advances the statement: true when a row is ready to be read, false when it has run to its end.
  Result<bool> step();

  Result<std::int64_t> column_int64(int index) const;
  Result<std::string> column_text(int index) const;
  // A BLOB column's bytes.
  Result<std::string> column_blob(int index) const;
  // The same reads of a column that may be NULL: nullopt for NULL.
  Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::optional<std::string>> column_optional_blob(int index) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  Error last_error() const;
  Error wrong_type(int index) const;

  sqlite3_stmt* statement_ = nullptr;
};

// Prepares a statement and binds `values` (64-bit integers or texts) to its parameters in order.
template <class... Values>
Result<Statement> prepare_bound(Connection& connection, std::string_view sql, const Values&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement;
  int index = 0;
  Result<void> bound;
  ((bound = bound ? statement->bind(++index, values) : bound), ...);
  if (!bound) return std::unexpected(bound.error());
  return statement;
}

// Steps a statement that yields no rows and gives the number of rows it changed.
Result<std::int64_t> run_change(Connection& connection, Result<Statement> statement);

// Steps a statement that yields one integer and gives it.
Result<std::int64_t> run_count(Result<Statement> statement);

}  // namespace cairnshared::sqlite
