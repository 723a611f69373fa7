// The metrics file for Prometheus's textfile collector (the node never listens, so nothing is scraped from
// it): rewritten whole at start-up and then at a fixed period, replaced atomically so that the collector
// reads the old file or the new one, never a part, and written one last time when the daemon stops, saying
// so (cairnvault_up 0). The last file is kept rather than removed: the collector goes on serving a daemon
// that is known to be down, with the values it stopped with, instead of series that vanish as they would
// for a node the collector cannot read.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "cairnshared/error.h"
#include "runtime/asio.h"
#include "runtime/clock.h"

namespace cairnvault {

// Writes the metrics at once and then every `period`, for as long as the process runs, on the blocking
// pool. The periods are kept on `clock`, whose wall time dates each file. A failure is logged when it first
// happens and not again while the same failure repeats.
awaitable<void> metrics_file_writer(std::filesystem::path path, std::chrono::seconds period,
                                    const Clock& clock);

// The last writing, at the end of the process once every task (the writer above included) has stopped:
// the metrics as they stand, marked stopped, dated on `clock`. A failure is logged.
void write_last_metrics_file(const std::filesystem::path& path, const Clock& clock);

}  // namespace cairnvault
