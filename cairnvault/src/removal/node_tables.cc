/*
 * Opens the queue database with the node's own tables in place, and wraps work on it in a write
 * transaction. The schemas run on each open, so code that gets its connection from open_queue can
 * rely on the tables being there.
 */
#include "removal/node_tables.h"

#include <array>

#include <fmt/format.h>

#include "cairnshared/storage/db.h"

namespace cairnvault {
namespace {

// IF NOT EXISTS leaves an existing table as it is: a column changed here does not reach databases
// already made. The CHECK on the primary key limits the hold to a single row.
constexpr std::array<const char*, 3> kSchemas = {
    "CREATE TABLE IF NOT EXISTS cairnvault_removal_entries (\n"
    "   row_id integer primary key,\n"
    "   entry text NOT NULL UNIQUE,\n"
    "   size_bytes integer,\n"
    "   freeing_since integer\n"
    ")",
    "CREATE TABLE IF NOT EXISTS cairnvault_removal_failures (\n"
    "   row_id integer primary key,\n"
    "   failures integer NOT NULL,\n"
    "   last_error text NOT NULL,\n"
    "   failed_at integer NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS cairnvault_removal_hold (\n"
    "   one integer primary key CHECK (one = 1),\n"
    "   since integer NOT NULL\n"
    ")",
};

}  // namespace

cairnshared::Result<cairnshared::sqlite::Connection> open_queue(const std::string& database_path) {
  auto connection = cairnshared::storage::get_database(database_path);
  if (!connection) return connection;
  for (const char* schema : kSchemas) {
    if (auto made = connection->execute(schema); !made) {
      const cairnshared::Error& error = made.error();
      return std::unexpected(
          cairnshared::Error{error.kind, fmt::format("SQLite migration error: {}", error.text), error.code});
    }
  }
  return connection;
}

cairnshared::Result<void> in_transaction(cairnshared::sqlite::Connection& connection,
                                         const std::function<cairnshared::Result<void>()>& body) {
  if (auto begun = connection.execute("BEGIN IMMEDIATE;"); !begun) return begun;
  // `body` must not begin a transaction itself: SQLite does not nest BEGIN.
  auto done = body();
  if (done) done = connection.execute("COMMIT;");
  // Also runs after a failed COMMIT, which can leave the transaction open. Its own result is
  // dropped so that the first error is returned.
  if (!done) (void)connection.execute("ROLLBACK;");
  return done;
}

}  // namespace cairnvault
