/*
 * Derives one state per removal by ordered tests, where the first match wins, and tells which
 * states the worker may take.
 */
#include "removal/removal_state.h"

#include <algorithm>

namespace cairnvault {

std::int64_t grace_left(const ledger::Removal& removal, const QueueSituation& situation) {
  // With a grace of 3600 s, 600 s waited leaves 3000; 4000 s waited would give -400, raised to 0.
  const std::int64_t waited = situation.node_seconds - removal.queued_node_seconds;
  return std::max<std::int64_t>(0, situation.grace.count() - waited);
}

RemovalState state_of(const ledger::Removal& removal, const QueueSituation& situation) {
  using ledger::Phase;
  // Comes before the hold, so worker_may_take accepts a failing removal even while held; the
  // worker's pass therefore ends on a hold before asking.
  if (removal.failures > 0) return RemovalState::failing;
  if (removal.phase == Phase::accepting) return RemovalState::accepting;
  if (removal.phase == Phase::restoring) return RemovalState::restoring;
  if (removal.phase == Phase::freeing) return RemovalState::freeing;
  if (situation.held) return RemovalState::held;
  // A row of an older version was queued without a grace period.
  if (removal.phase == Phase::waiting && grace_left(removal, situation) > 0) return RemovalState::in_grace;
  return RemovalState::due;
}

bool worker_may_take(RemovalState state) {
  return state == RemovalState::due || state == RemovalState::failing || state == RemovalState::freeing;
}

}  // namespace cairnvault
