// The daemon's log targets. Records go to the day's log file and to standard output once logging is set up;
// before that (unit tests) they go to standard output only.
#pragma once

#include <spdlog/spdlog.h>

namespace cairnvault::logs {

spdlog::logger& main();     // target "cairnvault": start-up, dispatcher tasks, removal worker
spdlog::logger& network();  // target "cairnvault::network": the network task
spdlog::logger& utils();    // target "cairnvault::utils": the storage queries

}  // namespace cairnvault::logs
