// The node's record of the removal area (node_tables.h): for each queued row whose backup went to the
// removal area (removal_area.h), the entry that holds it, the backup's size once the worker has measured
// it, and since when its space is being freed. Rows without an entry were queued by an older version of the
// daemon, whose backups are still at their path.
//
// A row and its entry's record are written in one transaction (queue_insert.h) and deleted in one (forget),
// so that the queue and the area never disagree about a removal that was answered. An entry that is being
// freed can no longer be restored: the worker claims it, in a transaction, before it removes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"

namespace cairnvault::removal_entries {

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

// Marks the row's entry as being freed from `now` (Unix seconds) on, in a transaction of its own: false,
// and nothing marked, while an operator holds the removals (removal_hold.h). An entry marked already stays
// so (a removal that failed half-way is tried again).
cairnshared::Result<bool> claim(cairnshared::sqlite::Connection& connection, std::int64_t row_id,
                                std::int64_t now);
// Whether the row's entry is being, or has been, freed.
cairnshared::Result<bool> freeing(cairnshared::sqlite::Connection& connection, std::int64_t row_id);

// Deletes the queued row (with the queue's own statement), its entry's record and its failures, in one
// transaction; forget_within does the same inside the caller's.
cairnshared::Result<void> forget(cairnshared::sqlite::Connection& connection, std::int64_t row_id);
cairnshared::Result<void> forget_within(cairnshared::sqlite::Connection& connection, std::int64_t row_id);

// The backups' sizes: the worker measures them while the rows wait (their grace period), for the queue's
// listing and the metrics.
struct Unmeasured {
  std::int64_t row_id = 0;
  std::string entry;
};
cairnshared::Result<std::optional<Unmeasured>> unmeasured(cairnshared::sqlite::Connection& connection);
cairnshared::Result<void> set_size(cairnshared::sqlite::Connection& connection, std::int64_t row_id,
                                   std::int64_t bytes);
// The measured bytes of the entries waiting in the area (not being freed).
cairnshared::Result<std::int64_t> waiting_bytes(cairnshared::sqlite::Connection& connection);

}  // namespace cairnvault::removal_entries
