// Queueing an accepted RemoveBackup, with an answer that keeps its word: a row given back is in the queue
// for good; none given back means no row is there, and none that comes back will ever be acted on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cairnshared/sqlite.h"
#include "cairnshared/storage/db.h"
#include "cairnshared/storage/packets.h"
#include "runtime/clock.h"

namespace cairnvault {

struct QueuedRemoval {
  // The row's id once it is queued for good; 0 when it is not, and then `refusal` is the answer.
  std::int64_t row = 0;
  cairnshared::storage_server::RemoveBackup refusal;
  // The connection the row was committed on, still open.
  std::optional<cairnshared::sqlite::Connection> connection;
};

// Opens the queue database at `database_path` (removal_ledger.h) and queues the backup that `access` names
// (its `dir` as the row's path, its `module` as given) at `created_at`, with `with_row` in the same
// transaction. No row is given, with the answer Error and the text of what failed (the open's error, or
// SQLite's message for the insert), when the commit did not go through: a commit that failed after its log
// already held it is looked into, and made undone for good where it can be; where even that cannot be found
// out (the database keeps failing), the row may still come back, as one whose backup was never moved
// aside, which the next start drops. Logs every failure (the insert's with "Unable get insert to queue!
// error = {}", then what was found) and tells the queue's integrity watch about it. Blocks on SQLite.
QueuedRemoval queue_removal(const std::string& database_path, const Clock& clock,
                            const cairnshared::RsyncAccess& access, std::int64_t created_at,
                            const cairnshared::storage::RowAddition& with_row);

// Whole seconds since the Unix epoch on `clock`'s wall clock, or texts::kClockBeforeEpoch.
cairnshared::Result<std::int64_t> seconds_since_epoch(const Clock& clock);

}  // namespace cairnvault
