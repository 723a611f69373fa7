#include "cairnshared/storage/db.h"

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

namespace cairnshared::storage {

namespace {

// synchronous = FULL: in WAL mode NORMAL leaves the last commits to a power loss, yet the server has
// already been told that its removal was accepted.
constexpr std::array<const char*, 4> kSettings = {
    "PRAGMA busy_timeout = 60000;",
    "PRAGMA journal_mode = WAL;",
    "PRAGMA synchronous = FULL;",
    "PRAGMA wal_autocheckpoint = 1000;",
};
constexpr const char* kTruncatingCheckpoint = "PRAGMA wal_checkpoint(TRUNCATE);";
constexpr const char* kPassiveCheckpoint = "PRAGMA wal_checkpoint(PASSIVE);";

constexpr std::string_view kInsert =
    "INSERT INTO `backup_remove_queue` (`path`, `module`, `created_at`) VALUES (?, ?, ?)";
constexpr std::string_view kOldest =
    "SELECT `backup_remove_queue`.`id`, `backup_remove_queue`.`path`, `backup_remove_queue`.`module`, "
    "`backup_remove_queue`.`created_at` FROM `backup_remove_queue` ORDER BY "
    "`backup_remove_queue`.`created_at` LIMIT ?";
constexpr std::string_view kDelete = "DELETE FROM `backup_remove_queue` WHERE `backup_remove_queue`.`id` = ?";
constexpr std::string_view kLength = "SELECT count(*) FROM `backup_remove_queue`";

// Settling a failed commit: the row is known by its id and its values together, since another insert may
// have been given the same id after the failure.
constexpr std::string_view kFindRow =
    "SELECT count(*) FROM `backup_remove_queue` WHERE `id` = ? AND `path` = ? AND `module` = ? AND "
    "`created_at` = ?";
// Moves the table's id sequence past the row's id, by at least one: a change to a page every time, so that
// the commit writes and syncs a frame however the queue looks. The table has no sequence row until an
// insert first committed; then one is made.
constexpr std::string_view kBumpSequence =
    "UPDATE sqlite_sequence SET seq = max(seq + 1, ?) WHERE name = 'backup_remove_queue'";
constexpr std::string_view kStartSequence =
    "INSERT INTO sqlite_sequence (name, seq) VALUES ('backup_remove_queue', ?)";
constexpr int kSettleAttempts = 3;

// Three findings are enough to tell an operator what is wrong.
constexpr std::string_view kQuickCheck = "PRAGMA quick_check(3)";

std::unexpected<Error> wrapped(std::string_view prefix, const Error& error) {
  return std::unexpected(Error{error.kind, fmt::format("{}{}", prefix, error.text), error.code});
}

// Whether a commit that failed with `error` may still be whole in the write-ahead log. One that could not
// write all its frames (a full disk), was refused its writes (a read-only file) or never got to write (a
// lock) left no commit behind; any other failure may have come after the last frame was written (a failed
// sync), or the frames were written and the index of the log was not (out of memory).
bool commit_may_survive(const Error& error) {
  switch (error.code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return false;
    default:
      return true;
  }
}

// One attempt to find out whether the row is queued, and to make that the state for good: a fresh
// connection (whose opening checkpoints the log, or recovers it when nothing else has it open) looks for
// the row, then commits a change that always writes a frame right after the last commit the log's index
// knows, and syncs it. Any commit left beyond that point can then never be recovered, and a row that was
// found is synced along with everything before it.
Result<bool> settle(const std::string& database_path, std::int64_t id, const std::string& path,
                    const std::string& module, std::int64_t created_at) {
  auto connection = get_database(database_path);
  if (!connection) return std::unexpected(connection.error());
  if (auto begun = connection->execute("BEGIN IMMEDIATE;"); !begun) return std::unexpected(begun.error());
  auto found = sqlite::run_count(sqlite::prepare_bound(*connection, kFindRow, id, path, module, created_at));
  if (!found) return std::unexpected(found.error());
  auto bumped = sqlite::run_change(*connection, sqlite::prepare_bound(*connection, kBumpSequence, id));
  if (bumped && *bumped == 0)
    bumped = sqlite::run_change(*connection, sqlite::prepare_bound(*connection, kStartSequence, id));
  if (!bumped) return std::unexpected(bumped.error());
  if (auto committed = connection->execute("COMMIT;"); !committed) return std::unexpected(committed.error());
  return *found > 0;
}

// quick_check's findings, which may span lines themselves, as one line.
std::string one_line(const std::vector<std::string>& findings) {
  std::string text;
  for (const std::string& finding : findings) {
    if (!text.empty()) text += "; ";
    for (char c : finding) {
      if (c == '\n') {
        text += "; ";
      } else {
        text += c;
      }
    }
  }
  return text;
}

}  // namespace

Result<sqlite::Connection> get_database(const std::string& path, OpenCheckpoint checkpoint, bool existing) {
  // Opens run one at a time within the process: several first opens of a new file at once (each switching
  // it to WAL, checkpointing and creating the table) can wait on each other for the whole busy timeout and
  // then fail with "database is locked".
  static std::mutex opening;
  std::lock_guard lock(opening);
  auto connection = existing ? sqlite::Connection::open_existing(path) : sqlite::Connection::open(path);
  if (!connection) return wrapped("Open SQLite error: ", connection.error());
  for (const char* setting : kSettings) {
    if (auto done = connection->execute(setting); !done)
      return wrapped("SQLite pragma error: ", done.error());
  }
  const char* open_checkpoint =
      checkpoint == OpenCheckpoint::truncating ? kTruncatingCheckpoint : kPassiveCheckpoint;
  if (auto done = connection->execute(open_checkpoint); !done)
    return wrapped("SQLite pragma error: ", done.error());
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
  return sqlite::run_change(connection, sqlite::prepare_bound(connection, kInsert, path, module, created_at));
}

Result<std::int64_t> delete_from_queue(sqlite::Connection& connection, std::int64_t id) {
  return sqlite::run_change(connection, sqlite::prepare_bound(connection, kDelete, id));
}

Result<std::vector<RemoveBackupQueueItem>> oldest_in_queue(sqlite::Connection& connection,
                                                           std::int64_t count) {
  auto statement = sqlite::prepare_bound(connection, kOldest, count);
  if (!statement) return std::unexpected(statement.error());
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
  return sqlite::run_count(connection.prepare(kLength));
}

EnqueueOutcome enqueue_removal(sqlite::Connection connection, const std::string& database_path,
                               const std::string& path, const std::string& module, std::int64_t created_at,
                               const RowAddition& with_row) {
  EnqueueOutcome result;
  auto refused = [&result](Error error) {
    result.outcome = Enqueued::not_queued;
    result.insert_error = std::move(error);
    return std::move(result);
  };
  // The id is known before the commit, so that the row can be looked for if the commit fails.
  if (auto begun = connection.execute("BEGIN IMMEDIATE;"); !begun) return refused(begun.error());
  if (auto inserted = insert_to_queue(connection, path, module, created_at); !inserted) {
    return refused(inserted.error());
  }
  result.id = connection.last_insert_rowid();
  if (with_row) {
    if (auto added = with_row(connection, result.id); !added) return refused(added.error());
  }
  auto committed = connection.execute("COMMIT;");
  if (committed) {
    result.connection = std::move(connection);
    return result;
  }
  // A connection whose commit failed is done with; closing it may also checkpoint and delete the log.
  connection.close();
  if (!commit_may_survive(committed.error())) return refused(committed.error());
  result.insert_error = committed.error();
  result.looked_into = true;
  for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
    auto found = settle(database_path, result.id, path, module, created_at);
    if (found) {
      result.outcome = *found ? Enqueued::queued : Enqueued::not_queued;
      return result;
    }
    result.settle_error = found.error();
  }
  result.outcome = Enqueued::unknown;
  return result;
}

Result<std::optional<std::string>> find_damage(const std::string& database_path) {
  std::error_code unanswered;  // a path that cannot be asked about holds no file to check
  if (!std::filesystem::exists(database_path, unanswered)) return std::nullopt;
  auto damage_or_failure = [](Error error) -> Result<std::optional<std::string>> {
    if (is_damage(error)) return std::move(error.text);
    return std::unexpected(std::move(error));
  };
  auto connection = sqlite::Connection::open_existing(database_path);
  if (!connection) return damage_or_failure(connection.error());
  if (auto waiting = connection->execute(kSettings[0]); !waiting) return damage_or_failure(waiting.error());
  auto statement = connection->prepare(kQuickCheck);
  if (!statement) return damage_or_failure(statement.error());
  std::vector<std::string> findings;
  for (;;) {
    auto row = statement->step();
    if (!row) return damage_or_failure(row.error());
    if (!*row) break;
    auto finding = statement->column_text(0);
    if (!finding) return std::unexpected(finding.error());
    findings.push_back(std::move(*finding));
  }
  if (findings == std::vector<std::string>{"ok"}) return std::nullopt;
  return one_line(findings);
}

bool is_damage(const Error& error) {
  const int primary = error.code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace cairnshared::storage
