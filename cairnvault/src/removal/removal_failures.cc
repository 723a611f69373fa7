/*
 * Counts the failures of a queued row in SQLite and keeps the latest error and its time, in one
 * statement.
 */
#include "removal/removal_failures.h"

namespace cairnvault::removal_failures {
namespace {

// The first failure inserts a count of 1; a later one meets the row_id conflict and adds 1 to it,
// replacing the error and time.
constexpr char kRecord[] =
    "INSERT INTO cairnvault_removal_failures (row_id, failures, last_error, failed_at) VALUES (?, 1, ?, ?) "
    "ON CONFLICT (row_id) DO UPDATE SET failures = failures + 1, last_error = excluded.last_error, "
    "failed_at = excluded.failed_at";

}  // namespace

cairnshared::Result<void> record(cairnshared::sqlite::Connection& connection, std::int64_t row_id,
                                 const std::string& why, std::int64_t now) {
  namespace sqlite = cairnshared::sqlite;
  auto recorded =
      sqlite::run_change(connection, sqlite::prepare_bound(connection, kRecord, row_id, why, now));
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

}  // namespace cairnvault::removal_failures
