/*
 * Copies one ledger summary into the metrics; when the summary cannot be read, it returns silently
 * and the earlier figures stay.
 */
#include "removal/queue_figures.h"

#include "monitoring/node_metrics.h"

namespace cairnvault {

void refresh_queue_figures(ledger::Connection& connection) {
  auto figures = ledger::summary(connection);
  if (!figures) return;
  metrics::queue_length(figures->queued);
  metrics::oldest_queued(figures->oldest_queued_at);
  metrics::removals_failing(static_cast<std::uint64_t>(figures->failing));
  metrics::removal_area_bytes(figures->waiting_bytes);
}

}  // namespace cairnvault
