/*
 * Stores the hold on removals as a single table row: its presence is the hold, its value the time
 * it began, and deleting it is the release.
 */
#include "removal/removal_hold.h"

namespace cairnvault::removal_hold {
namespace {

namespace sqlite = cairnshared::sqlite;
using cairnshared::Result;

constexpr char kSince[] = "SELECT since FROM cairnvault_removal_hold";
// The fixed key 1 makes a second hold conflict and be ignored, so the first time stays.
constexpr char kHold[] = "INSERT OR IGNORE INTO cairnvault_removal_hold (one, since) VALUES (1, ?)";
constexpr char kRelease[] = "DELETE FROM cairnvault_removal_hold";

}  // namespace

Result<std::optional<std::int64_t>> held_since(sqlite::Connection& connection) {
  auto statement = connection.prepare(kSince);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return statement->column_int64(0);
}

Result<void> hold(sqlite::Connection& connection, std::int64_t now) {
  auto held = sqlite::run_change(connection, sqlite::prepare_bound(connection, kHold, now));
  if (!held) return std::unexpected(held.error());
  return {};
}

Result<void> release(sqlite::Connection& connection) {
  // Releasing when nothing is held deletes no row and still succeeds.
  auto released = sqlite::run_change(connection, connection.prepare(kRelease));
  if (!released) return std::unexpected(released.error());
  return {};
}

}  // namespace cairnvault::removal_hold
