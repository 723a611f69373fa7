/*
 * Keeps, in SQLite, which removal entry holds the backup of which queued row, how large it is and
 * since when it is being freed. A record is keyed by the queue's row id, and the listing,
 * measuring and summing queries join it to the queue. Claiming sets the freeing mark, after which
 * the entry drops out of measuring and of the waiting total; forgetting deletes the queue row and
 * what is recorded about it. Errors from SQLite go back to the caller unchanged.
 */
#include "removal/removal_entries.h"

#include "cairnshared/storage/db.h"
#include "removal/node_tables.h"
#include "removal/removal_hold.h"

namespace cairnvault::removal_entries {
namespace {

namespace sqlite = cairnshared::sqlite;
using cairnshared::Result;

constexpr char kRecord[] = "INSERT INTO cairnvault_removal_entries (row_id, entry) VALUES (?, ?)";
constexpr char kEntryOf[] = "SELECT entry FROM cairnvault_removal_entries WHERE row_id = ?";
// The LEFT JOIN keeps an entry whose queue row is gone; its third column is then 0, where a queued
// one has 1.
constexpr char kAll[] =
    "SELECT e.entry, e.row_id, q.id IS NOT NULL FROM cairnvault_removal_entries e "
    "LEFT JOIN backup_remove_queue q ON q.id = e.row_id";
// The IS NULL test keeps the first freeing time: a claim at 500 followed by one at 900 leaves 500.
constexpr char kClaim[] =
    "UPDATE cairnvault_removal_entries SET freeing_since = ? WHERE row_id = ? AND freeing_since IS NULL";
constexpr char kFreeing[] =
    "SELECT count(*) FROM cairnvault_removal_entries WHERE row_id = ? AND freeing_since IS NOT NULL";
constexpr char kForgetEntry[] = "DELETE FROM cairnvault_removal_entries WHERE row_id = ?";
constexpr char kForgetFailures[] = "DELETE FROM cairnvault_removal_failures WHERE row_id = ?";
// The inner join passes over entries that are no longer queued, and the oldest queued row comes
// first. Until its size is set, the same row is returned again.
constexpr char kUnmeasured[] =
    "SELECT e.row_id, e.entry FROM cairnvault_removal_entries e JOIN backup_remove_queue q ON q.id = "
    "e.row_id "
    "WHERE e.size_bytes IS NULL AND e.freeing_since IS NULL ORDER BY q.created_at LIMIT 1";
constexpr char kSetSize[] = "UPDATE cairnvault_removal_entries SET size_bytes = ? WHERE row_id = ?";
// The sum skips sizes that are still NULL, so 100, NULL and 50 give 150; coalesce turns the NULL
// sum of no rows into 0.
constexpr char kWaitingBytes[] =
    "SELECT coalesce(sum(e.size_bytes), 0) FROM cairnvault_removal_entries e "
    "JOIN backup_remove_queue q ON q.id = e.row_id WHERE e.freeing_since IS NULL";

// Drops the number of changed rows, so a statement that matched no row counts as success.
Result<void> change(sqlite::Connection& connection, Result<sqlite::Statement> statement) {
  auto changed = sqlite::run_change(connection, std::move(statement));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace

Result<void> record(sqlite::Connection& connection, std::int64_t row_id, const std::string& entry) {
  return change(connection, sqlite::prepare_bound(connection, kRecord, row_id, entry));
}

Result<std::optional<std::string>> entry_of(sqlite::Connection& connection, std::int64_t row_id) {
  auto statement = sqlite::prepare_bound(connection, kEntryOf, row_id);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return statement->column_text(0);
}

Result<std::vector<Recorded>> all(sqlite::Connection& connection) {
  auto statement = connection.prepare(kAll);
  if (!statement) return std::unexpected(statement.error());
  std::vector<Recorded> recorded;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return recorded;
    auto entry = statement->column_text(0);
    auto row_id = statement->column_int64(1);
    auto queued = statement->column_int64(2);
    if (!entry) return std::unexpected(entry.error());
    if (!row_id) return std::unexpected(row_id.error());
    if (!queued) return std::unexpected(queued.error());
    recorded.push_back({std::move(*entry), *row_id, *queued != 0});
  }
}

// The hold is read in the same transaction as the mark, so the answer and the mark rest on one
// state. True means that no hold was on, not that a row changed: an entry marked earlier matches
// nothing in kClaim and still gives true, which lets a removal be retried.
Result<bool> claim(sqlite::Connection& connection, std::int64_t row_id, std::int64_t now) {
  bool claimed = false;
  auto done = in_transaction(connection, [&]() -> Result<void> {
    auto held = removal_hold::held_since(connection);
    if (!held) return std::unexpected(held.error());
    if (*held) return {};
    claimed = true;
    return change(connection, sqlite::prepare_bound(connection, kClaim, now, row_id));
  });
  if (!done) return std::unexpected(done.error());
  return claimed;
}

Result<bool> freeing(sqlite::Connection& connection, std::int64_t row_id) {
  auto count = sqlite::run_count(sqlite::prepare_bound(connection, kFreeing, row_id));
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

// Stops at the first delete that fails, leaving the earlier ones done, so the caller has to roll
// its transaction back on an error.
Result<void> forget_within(sqlite::Connection& connection, std::int64_t row_id) {
  if (auto deleted = cairnshared::storage::delete_from_queue(connection, row_id); !deleted) {
    return std::unexpected(deleted.error());
  }
  if (auto deleted = change(connection, sqlite::prepare_bound(connection, kForgetEntry, row_id)); !deleted) {
    return deleted;
  }
  return change(connection, sqlite::prepare_bound(connection, kForgetFailures, row_id));
}

Result<void> forget(sqlite::Connection& connection, std::int64_t row_id) {
  return in_transaction(connection, [&] { return forget_within(connection, row_id); });
}

Result<std::optional<Unmeasured>> unmeasured(sqlite::Connection& connection) {
  auto statement = connection.prepare(kUnmeasured);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto row_id = statement->column_int64(0);
  auto entry = statement->column_text(1);
  if (!row_id) return std::unexpected(row_id.error());
  if (!entry) return std::unexpected(entry.error());
  return Unmeasured{*row_id, std::move(*entry)};
}

Result<void> set_size(sqlite::Connection& connection, std::int64_t row_id, std::int64_t bytes) {
  return change(connection, sqlite::prepare_bound(connection, kSetSize, bytes, row_id));
}

Result<std::int64_t> waiting_bytes(sqlite::Connection& connection) {
  return sqlite::run_count(connection.prepare(kWaitingBytes));
}

}  // namespace cairnvault::removal_entries
