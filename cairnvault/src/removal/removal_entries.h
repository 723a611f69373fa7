// The node's own table beside the removal queue: for each queued row whose backup went to the removal area
// (removal_area.h), the entry that holds it. Rows without one were queued by an older version of the
// daemon, whose backups are still at their path.
//
// A row and its entry's record are written in one transaction (queue_insert.h) and deleted in one
// (forget), so that the queue and the area never disagree about a removal that was answered. The queue
// table and its statements are left exactly as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"

namespace cairnvault::removal_entries {

// The queue database as the node uses it: get_database, and this table made when missing (its failure
// reads "SQLite migration error: {}").
cairnshared::Result<cairnshared::sqlite::Connection> open_queue(const std::string& database_path);

// Records that the row `row_id` has its backup in `entry`.
cairnshared::Result<void> record(cairnshared::sqlite::Connection& connection, std::int64_t row_id,
                                 const std::string& entry);

// The entry that holds the row's backup; nullopt for a row without one.
cairnshared::Result<std::optional<std::string>> entry_of(cairnshared::sqlite::Connection& connection,
                                                         std::int64_t row_id);

// Every recorded entry, and whether its row is still queued.
struct Recorded {
  std::string entry;
  std::int64_t row_id = 0;
  bool queued = false;
};
cairnshared::Result<std::vector<Recorded>> all(cairnshared::sqlite::Connection& connection);

// Deletes the queued row (with the queue's own statement) and its entry's record, in one transaction.
cairnshared::Result<void> forget(cairnshared::sqlite::Connection& connection, std::int64_t row_id);

}  // namespace cairnvault::removal_entries
