// The sizes of the backups waiting to be freed, measured one after another as they come, for the queue's
// listing and the metrics (cairnvault_removal_area_bytes): find, as BackupSize counts with skip_hardlinks,
// the bytes that freeing each would give back. A removal freed before it is measured is never measured.
#pragma once

#include "removal/removal_worker.h"
#include "runtime/asio.h"
#include "timings.h"

namespace cairnvault {

// Runs for ever: measures every waiting backup without a size, oldest first, one find at a time; with none
// left, looks again after the timings' removal pause.
awaitable<void> removal_measurer(RemovalWork work, Timings timings);

}  // namespace cairnvault
