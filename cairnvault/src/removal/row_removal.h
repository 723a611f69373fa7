// One queued row taken by the removal worker: its backup's space freed from the removal area (or, for a row
// of an older version, its tree removed at its path), then the row deleted; or the row kept, waiting after a
// failure; or the row dropped, with why, when there is nothing it could ever remove.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cairnshared/sqlite.h"
#include "cairnshared/storage/schema.h"
#include "removal/removal_retries.h"
#include "runtime/clock.h"

namespace cairnvault {

// What the worker works by.
struct RemovalWork {
  std::string database_path;
  std::string backup_dir;
  // A row's backup is kept whole until the row is this old (the operator's window to hold or undo it).
  std::chrono::seconds grace{0};
};

// What one pass works with.
struct PassContext {
  const RemovalWork& work;
  RemovalRetries& retries;
  const Clock& clock;
};

// Takes the row `item`, read on `connection` and due now. Gives back `connection` when the pass ends before
// a removal (the worker keeps it through its pause); a removal closes it first, so that a long removal holds
// no database connection. Logs every outcome. Blocks on the disk and SQLite.
std::optional<cairnshared::sqlite::Connection> remove_row(
    const PassContext& pass, cairnshared::sqlite::Connection connection,
    const cairnshared::storage::RemoveBackupQueueItem& item);

// The queue's length, and when its oldest row was queued, for the status line and the metrics, read on
// `connection` as soon as they change, not only at the next pass.
void refresh_queue_length(cairnshared::sqlite::Connection& connection);

}  // namespace cairnvault
