#include "cairnshared/storage/db.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

namespace cairnshared::storage {

namespace {

// synchronous = FULL: in WAL mode NORMAL leaves the last commits to a power loss, yet the server has
// already been told that its removal was accepted.
constexpr std::array<const char*, 5> kSettings = {
    "PRAGMA busy_timeout = 60000;",      "PRAGMA journal_mode = WAL;",       "PRAGMA synchronous = FULL;",
    "PRAGMA wal_autocheckpoint = 1000;", "PRAGMA wal_checkpoint(TRUNCATE);",
};

constexpr std::string_view kInsert =
    "INSERT INTO `backup_remove_queue` (`path`, `module`, `created_at`) VALUES (?, ?, ?)";
constexpr std::string_view kOldest =
    "SELECT `backup_remove_queue`.`id`, `backup_remove_queue`.`path`, `backup_remove_queue`.`module`, "
    "`backup_remove_queue`.`created_at` FROM `backup_remove_queue` ORDER BY "
    "`backup_remove_queue`.`created_at` LIMIT ?";
constexpr std::string_view kDelete = "DELETE FROM `backup_remove_queue` WHERE `backup_remove_queue`.`id` = ?";
constexpr std::string_view kLength = "SELECT count(*) FROM `backup_remove_queue`";

std::unexpected<Error> wrapped(std::string_view prefix, const Error& error) {
  return std::unexpected(Error{error.kind, fmt::format("{}{}", prefix, error.text), error.code});
}

// Steps a statement that yields no rows and gives the number of rows it changed.
Result<std::int64_t> run_change(sqlite::Connection& connection, sqlite::Statement& statement) {
  auto stepped = statement.step();
  if (!stepped) return std::unexpected(stepped.error());
  return connection.changes();
}

}  // namespace

Result<sqlite::Connection> get_database(const std::string& path) {
  // Opens run one at a time within the process: several first opens of a new file at once (each switching
  // it to WAL, checkpointing and creating the table) can wait on each other for the whole busy timeout and
  // then fail with "database is locked".
  static std::mutex opening;
  std::lock_guard lock(opening);
  auto connection = sqlite::Connection::open(path);
  if (!connection) return wrapped("Open SQLite error: ", connection.error());
  for (const char* setting : kSettings) {
    if (auto done = connection->execute(setting); !done)
      return wrapped("SQLite pragma error: ", done.error());
  }
  // On every open, not only for a new file: a first start that failed after creating the file, or an
  // empty file, must not leave the queue without its table for ever.
  if (auto done = run_migrations(*connection); !done)
    return wrapped("SQLite migration error: ", done.error());
  return connection;
}

Result<void> run_migrations(sqlite::Connection& connection) {
  return connection.execute(std::string(kQueueSchema));
}

Result<std::int64_t> insert_to_queue(sqlite::Connection& connection, std::string path, std::string module,
                                     std::int64_t created_at) {
  auto statement = connection.prepare(kInsert);
  if (!statement) return std::unexpected(statement.error());
  Result<void> bound = statement->bind(1, path);
  if (bound) bound = statement->bind(2, module);
  if (bound) bound = statement->bind(3, created_at);
  if (!bound) return std::unexpected(bound.error());
  return run_change(connection, *statement);
}

Result<std::int64_t> delete_from_queue(sqlite::Connection& connection, std::int64_t id) {
  auto statement = connection.prepare(kDelete);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, id); !bound) return std::unexpected(bound.error());
  return run_change(connection, *statement);
}

Result<std::vector<RemoveBackupQueueItem>> oldest_in_queue(sqlite::Connection& connection,
                                                           std::int64_t count) {
  auto statement = connection.prepare(kOldest);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, count); !bound) return std::unexpected(bound.error());
  std::vector<RemoveBackupQueueItem> items;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return items;
    auto item = RemoveBackupQueueItem::from_row(*statement);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
}

Result<std::int64_t> queue_length(sqlite::Connection& connection) {
  auto statement = connection.prepare(kLength);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return statement->column_int64(0);
}

}  // namespace cairnshared::storage
