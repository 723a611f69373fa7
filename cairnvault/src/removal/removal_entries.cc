#include "removal/removal_entries.h"

#include <fmt/format.h>

#include "cairnshared/storage/db.h"

namespace cairnvault::removal_entries {
namespace {

namespace sqlite = cairnshared::sqlite;
using cairnshared::Result;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS cairnvault_removal_entries (\n"
    "   row_id integer primary key,\n"
    "   entry text NOT NULL UNIQUE\n"
    ")";
constexpr char kRecord[] = "INSERT INTO cairnvault_removal_entries (row_id, entry) VALUES (?, ?)";
constexpr char kEntryOf[] = "SELECT entry FROM cairnvault_removal_entries WHERE row_id = ?";
constexpr char kAll[] =
    "SELECT e.entry, e.row_id, q.id IS NOT NULL FROM cairnvault_removal_entries e "
    "LEFT JOIN backup_remove_queue q ON q.id = e.row_id";
constexpr char kForget[] = "DELETE FROM cairnvault_removal_entries WHERE row_id = ?";

}  // namespace

Result<sqlite::Connection> open_queue(const std::string& database_path) {
  auto connection = cairnshared::storage::get_database(database_path);
  if (!connection) return connection;
  if (auto made = connection->execute(kSchema); !made) {
    const cairnshared::Error& error = made.error();
    return std::unexpected(
        cairnshared::Error{error.kind, fmt::format("SQLite migration error: {}", error.text), error.code});
  }
  return connection;
}

Result<void> record(sqlite::Connection& connection, std::int64_t row_id, const std::string& entry) {
  auto recorded = sqlite::run_change(connection, sqlite::prepare_bound(connection, kRecord, row_id, entry));
  if (!recorded) return std::unexpected(recorded.error());
  return {};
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

Result<void> forget(sqlite::Connection& connection, std::int64_t row_id) {
  if (auto begun = connection.execute("BEGIN IMMEDIATE;"); !begun) return begun;
  auto undo = [&connection](cairnshared::Error error) -> Result<void> {
    (void)connection.execute("ROLLBACK;");
    return std::unexpected(std::move(error));
  };
  if (auto deleted = cairnshared::storage::delete_from_queue(connection, row_id); !deleted) {
    return undo(deleted.error());
  }
  if (auto deleted = sqlite::run_change(connection, sqlite::prepare_bound(connection, kForget, row_id));
      !deleted) {
    return undo(deleted.error());
  }
  if (auto committed = connection.execute("COMMIT;"); !committed) return undo(committed.error());
  return {};
}

}  // namespace cairnvault::removal_entries
