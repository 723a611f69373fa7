// The metrics of a snapshot in Prometheus's text exposition format, for the node exporter's textfile
// collector. Every name starts with "cairnvault_"; the node exporter adds its own process metrics, so none
// of ours may take their names.
#pragma once

#include <string>

#include "monitoring/node_metrics.h"

namespace cairnvault {

// `written` is the moment of writing, which the text carries.
std::string metrics_text(const metrics::Snapshot& snapshot, Clock::Wall::time_point written);

}  // namespace cairnvault
