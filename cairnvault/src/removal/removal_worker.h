// The removal worker: one removal per pass, a pause after every pass, for as long as the process runs. All
// it knows of pending work is in the ledger (removal_ledger.h), read afresh each pass, so that a removal
// accepted before a crash is carried out after the restart; only which removals failed lately, and when
// they may be tried again, is kept in memory (removal_retries.h).
//
// A pass takes the oldest removal the worker may take (removal_state.h: due, failing once its pause is over,
// or freeing after a removal cut short), claims it and frees its backup (removal_freeing.h). Nothing is
// freed while an operator holds the removals, or while backup_dir is not the file system it was; a removal
// whose guarded module is not mounted waits, claimed, until it is. When the backup area comes back after it
// was unavailable, what a step cut short left meanwhile is settled first (removal_recovery.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backup_area/disk_guard.h"
#include "removal/queue_lock.h"
#include "removal/removal_ledger.h"
#include "removal/removal_retries.h"
#include "runtime/asio.h"
#include "timings.h"

namespace cairnvault {

// What the worker works by.
struct RemovalWork {
  QueuePaths queue;
  std::shared_ptr<const DiskGuard> guard;
  // A removal's backup is kept whole until the node has run this long since it was queued (the operator's
  // window to hold or undo it).
  std::chrono::seconds grace{0};
};

// What the worker remembers from one pass to the next.
struct WorkerMemory {
  RemovalRetries retries;
  std::optional<bool> held;    // what the last pass found of the operator's hold (unknown before the first)
  bool area_available = true;  // what the last pass found of the backup area
};

// One pass, run as a whole on the pool for background work (SQLite may wait out another process's lock, the
// removal may take long). Gives the connection the pass leaves open (passes that end before a removal),
// which the worker closes only after its pause.
awaitable<std::optional<ledger::Connection>> removal_pass(const RemovalWork& work, WorkerMemory& memory,
                                                          const Clock& clock);

// Runs for ever: first pass at once, the timings' removal pause after every pass; failed removals wait the
// timings' retry spans; all kept on the timings' clock.
awaitable<void> removal_worker(RemovalWork work, Timings timings);

}  // namespace cairnvault
