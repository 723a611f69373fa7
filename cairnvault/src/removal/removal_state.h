// What a removal is now: the one answer that the removal worker, the queue's listing, the metrics and the
// status line all go by (removal_ledger.h has the phases it follows from).
#pragma once

#include <chrono>
#include <cstdint>

#include "removal/removal_ledger.h"

namespace cairnvault {

enum class RemovalState {
  failing,    // its last attempt to free it failed: said first, whatever else is true of it
  accepting,  // RemoveBackup is moving it aside
  restoring,  // `queue restore` is putting it back
  freeing,    // claimed: its space is being freed (or the freeing was cut short and goes on)
  held,       // an operator holds every removal
  in_grace,   // kept whole until its grace period is over
  due,        // the worker may claim it
};

// What the state of each removal depends on besides the removal itself.
struct QueueSituation {
  bool held = false;
  std::chrono::seconds grace{0};
  std::int64_t node_seconds = 0;  // the node's running time now (removal_ledger.h)
};

RemovalState state_of(const ledger::Removal& removal, const QueueSituation& situation);

// The seconds of its grace period still to run, on the node's running time (0 once it is over).
std::int64_t grace_left(const ledger::Removal& removal, const QueueSituation& situation);

// Whether the worker may take the removal up now: due, failing (once its pause is over, removal_retries.h),
// or freeing after a removal cut short.
bool worker_may_take(RemovalState state);

}  // namespace cairnvault
