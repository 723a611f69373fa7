// The removal worker: one queued backup per pass, a pause after every pass, for as long as the process runs.
// All it knows about pending work is in the queue database, read afresh each pass, so a removal accepted
// before a crash is carried out after the restart; only which rows failed lately, and when they may be tried
// again, is kept in memory (removal_retries.h).
//
// A row is due once its grace period (RemovalWork::grace) is over and it is not waiting after a failure.
// Nothing is freed while an operator holds the removals (removal_hold.h) or while backup_dir is not the file
// system it was. While rows wait out their grace period, the worker measures their backups, one per pass.
#pragma once

#include <optional>
#include <string>

#include "cairnshared/sqlite.h"
#include "removal/removal_retries.h"
#include "removal/row_removal.h"
#include "runtime/asio.h"
#include "timings.h"

namespace cairnvault {

// What the worker remembers from one pass to the next.
struct WorkerMemory {
  RemovalRetries retries;
  std::optional<bool> held;  // what the last pass found of the operator's hold (unknown before the first)
};

// One pass of the worker, run as a whole on the pool for background work (at idle I/O priority: SQLite may
// wait out another process's lock, the removal may take long): takes the oldest due row and removes its
// backup (row_removal.h). Gives the connection the pass leaves open (passes that end before a removal),
// which the worker closes only after its pause.
awaitable<std::optional<cairnshared::sqlite::Connection>> removal_pass(const RemovalWork& work,
                                                                       WorkerMemory& memory,
                                                                       const Clock& clock);

// Measures the backup of one waiting entry of the removal area that has no size yet (find, as BackupSize
// counts with skip_hardlinks: the bytes its removal would free), and records it.
awaitable<void> measure_one_entry(const RemovalWork& work);

// Runs for ever: first pass at once, the timings' removal pause after every pass (a measurement, with a
// grace period, before it); failed backups wait the timings' retry spans; all kept on the timings' clock.
awaitable<void> removal_worker(RemovalWork work, Timings timings);

}  // namespace cairnvault
