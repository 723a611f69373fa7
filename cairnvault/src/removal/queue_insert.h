// Queueing an accepted RemoveBackup, with an answer that keeps its word: Success means the removal is in the
// queue for good and the worker will carry it out; an Error means it is not, and never will be.
#pragma once

#include <cstdint>
#include <string>

#include "cairnshared/storage/db.h"
#include "cairnshared/storage/packets.h"
#include "runtime/clock.h"

namespace cairnvault {

struct QueuedRemoval {
  cairnshared::storage_server::RemoveBackup reply;
  // Success: the row's id (a row that may still come back included). Error: 0, and no row is there or can
  // come back.
  std::int64_t row = 0;
};

// Opens the queue database at `database_path` and queues the backup that `access` names (its `dir` as the
// row's path, its `module` as given) at `created_at`, with `with_row` in the same transaction, and gives
// the answer:
// - Success(0) once the row is in the queue for good;
// - Error with the text of what failed (the open's error, or SQLite's message for the insert) once no row
//   is there and none can come back: a commit that failed after its log already held it is looked into,
//   and made undone for good, before this answer;
// - Success(0) too when even that cannot be found out (the database keeps failing): the row may then still
//   come back, and an Error would have the worker remove a backup the server was told would stay.
// Logs every failure (the insert's with "Unable get insert to queue! error = {}", then what was found) and
// tells the queue's integrity watch about it. Blocks on SQLite, which may wait out another process's lock.
QueuedRemoval queue_removal(const std::string& database_path, const cairnshared::RsyncAccess& access,
                            std::int64_t created_at, const cairnshared::storage::RowAddition& with_row);

// Whole seconds since the Unix epoch on `clock`'s wall clock, or texts::kClockBeforeEpoch.
cairnshared::Result<std::int64_t> seconds_since_epoch(const Clock& clock);

}  // namespace cairnvault
