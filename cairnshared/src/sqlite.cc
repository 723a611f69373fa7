/*
 * Wraps SQLite's C interface in owning objects and turns its result codes into Result values. A
 * Connection owns the database handle and prepares Statements, which are bound, stepped and then
 * read column by column. Errors take their text and code from the database handle, so they are
 * read right after the failing call, before another call on that handle replaces them. The column
 * readers check the stored type first and refuse a mismatch instead of letting SQLite convert the
 * value. The two helpers at the end pack a prepared statement, one step and its answer into a
 * single call.
 */
#include "cairnshared/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "cairnshared/utf8.h"

namespace cairnshared::sqlite {

namespace {

// SQLite's messages may quote names from the database file (a malformed schema's object, say), which can
// hold any bytes: they are passed on as text.
Error message_error(const char* message, int code) {
  // The text is copied into the error, so SQLite's own buffer may be freed or reused afterwards;
  // execute() depends on that. `message` must not be null.
  return Error{ErrorKind::other, utf8::lossy(message), code};
}

Error sqlite_error(sqlite3* db, int code) {
  // Without a handle (out of memory while opening) only the generic text of the code is known.
  return message_error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code), code);
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    // SQLite has five storage classes, so SQLITE_NULL is what remains here.
    default:
      return "Null";
  }
}

}  // namespace

// --- Connection

Result<Connection> Connection::open(const std::string& filename) {
  return open_with(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
}

Result<Connection> Connection::open_existing(const std::string& filename) {
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  return open_with(filename, SQLITE_OPEN_READWRITE, nullptr);
}

Result<Connection> Connection::open_read_only(const std::string& filename, const char* vfs) {
  return open_with(filename, SQLITE_OPEN_READONLY, vfs);
}

Result<Connection> Connection::open_with(const std::string& filename, int flags, const char* vfs) {
  // c_str() would end at an embedded NUL, so a name made of "a", NUL and "b" would open the file
  // "a". Such a name is refused before SQLite sees it.
  if (filename.find('\0') != std::string::npos) {
    return std::unexpected(Error{ErrorKind::other, sqlite3_errstr(SQLITE_CANTOPEN), SQLITE_CANTOPEN});
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, vfs);
  // A handle is given back even when opening fails; it must be closed in every case.
  Connection connection(db);
  // The error is built while `connection` still holds the handle; its destructor closes it
  // afterwards. Extended codes are not switched on yet, hence the explicit query.
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, sqlite3_extended_errcode(db)));
  // From here on calls return extended codes themselves, such as 2067 (SQLITE_CONSTRAINT_UNIQUE)
  // instead of plain 19; execute() passes them on as `rc`.
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

// The deadline keeps its heap address when its owner moves, so the pointer that limit() registered
// with SQLite stays valid.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), deadline_(std::move(other.deadline_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle is closed while its deadline still exists: replacing deadline_ first would
    // leave the registered progress handler with a dangling pointer.
    close();
    db_ = std::exchange(other.db_, nullptr);
    deadline_ = std::move(other.deadline_);
  }
  return *this;
}

// Sets one deadline counted from this call, not per statement: with a `time` of 2 s, a statement
// started after 1.5 s has half a second left. `length` caps the bytes of a single string, blob or
// row.
void Connection::limit(std::chrono::steady_clock::duration time, int length) {
  deadline_ =
      std::make_unique<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + time);
  // Asked every few thousand steps of SQLite's virtual machine; a non-zero answer interrupts the statement.
  constexpr int kSteps = 10'000;
  sqlite3_progress_handler(
      db_, kSteps,
      [](void* deadline) -> int {
        return std::chrono::steady_clock::now() >=
               *static_cast<std::chrono::steady_clock::time_point*>(deadline);
      },
      deadline_.get());
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, length);
}

Connection::~Connection() {
  close();
}

// Clearing db_ makes a second call harmless, and a moved-from connection has nothing to close.
void Connection::close() {
  if (db_ == nullptr) return;
  // A statement may outlive this object; it must not ask for the deadline that goes with it.
  if (deadline_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  // close_v2 defers the real close until the last statement of the handle is finalised.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Error Connection::last_error() const {
  return sqlite_error(db_, sqlite3_extended_errcode(db_));
}

// The text may hold several statements separated by semicolons. They run in order up to the first
// failure, and rows they produce are dropped.
Result<void> Connection::execute(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error = message != nullptr ? message_error(message, rc) : last_error();
  // Freed only after the error has copied the text; a null pointer is accepted.
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

// The length is passed along, so `sql` needs no terminating NUL. Only the first statement in the
// text is compiled.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return Statement(statement);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

// --- Statement

Statement::Statement(Statement&& other) noexcept : statement_(other.statement_) {
  other.statement_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalising null does nothing, so a moved-from target can be assigned to. The check above
    // keeps self-assignment from destroying the statement it should keep.
    sqlite3_finalize(statement_);
    statement_ = other.statement_;
    other.statement_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

// The handle is looked up through the statement, so no reference to the Connection is kept, and it
// may have been moved since.
Error Statement::last_error() const {
  sqlite3* db = sqlite3_db_handle(statement_);
  return sqlite_error(db, sqlite3_extended_errcode(db));
}

// Parameter indexes start at 1, unlike the column indexes below, which start at 0.
Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go as
  // soon as bind() returns.
  if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return {};
}

// True means a row is ready for the column readers, and it stays so until the next step; false
// means the statement has run to its end.
Result<bool> Statement::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(last_error());
  }
}

Result<void> Statement::bind(int index, Blob blob) {
  if (sqlite3_bind_blob64(statement_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Error Statement::wrong_type(int index) const {
  const char* name = sqlite3_column_name(statement_, index);
  return Error{ErrorKind::other,
               fmt::format("Invalid column type {} at index: {}, name: {}",
                           type_name(sqlite3_column_type(statement_, index)), index, name ? name : ""),
               SQLITE_MISMATCH};
}

// The type check matters because sqlite3_column_int64 converts silently: the text "abc" would read
// as 0.
Result<std::int64_t> Statement::column_int64(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_INTEGER) return std::unexpected(wrong_type(index));
  return sqlite3_column_int64(statement_, index);
}

Result<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_TEXT) return std::unexpected(wrong_type(index));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  if (text == nullptr) return std::unexpected(last_error());  // out of memory while converting
  // The length is asked for after sqlite3_column_text, which may convert the value to UTF-8 and so
  // change its byte count. Using it also keeps text behind an embedded NUL.
  const std::string_view value(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
  // SQLite stores whatever bytes a writer gave it as TEXT; a text read from it must be text.
  if (auto problem = utf8::error(value)) {
    return std::unexpected(Error{
        ErrorKind::other, fmt::format("Conversion error from type Text at index: {}, {}", index, *problem),
        SQLITE_MISMATCH});
  }
  return std::string(value);
}

Result<std::string> Statement::column_blob(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_BLOB) return std::unexpected(wrong_type(index));
  const void* bytes = sqlite3_column_blob(statement_, index);
  const auto length = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
  // A null pointer is normal for an empty blob; only together with a length does it signal a
  // failure.
  if (bytes == nullptr && length > 0) return std::unexpected(last_error());
  return std::string(static_cast<const char*>(bytes), length);
}

// Only NULL becomes nullopt. Any other type that is not an integer is still an error, as in
// column_int64().
Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  if (sqlite3_column_type(statement_, index) == SQLITE_NULL) return std::nullopt;
  return column_int64(index);
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (sqlite3_column_type(statement_, index) == SQLITE_NULL) return std::nullopt;
  return column_text(index);
}

Result<std::optional<std::string>> Statement::column_optional_blob(int index) const {
  if (sqlite3_column_type(statement_, index) == SQLITE_NULL) return std::nullopt;
  return column_blob(index);
}

// Takes the result of prepare() directly and hands its error on. `connection` must be the one that
// prepared the statement, which should be an INSERT, UPDATE or DELETE: other statements leave
// SQLite's change count at its earlier value.
Result<std::int64_t> run_change(Connection& connection, Result<Statement> statement) {
  if (!statement) return std::unexpected(statement.error());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  return connection.changes();
}

// Reads the first column of the first row, so the statement must yield one, as SELECT COUNT(*)
// does even on an empty table.
Result<std::int64_t> run_count(Result<Statement> statement) {
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return statement->column_int64(0);
}

}  // namespace cairnshared::sqlite
