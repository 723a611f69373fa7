// The removal worker: one queued backup per pass, a pause after every pass, for as long as the process runs.
// All it knows about pending work is in the queue table, read afresh each pass, so a removal accepted before
// a crash is carried out after the restart; only which rows failed lately, and when they may be tried
// again, is kept in memory (removal_retries.h).
#pragma once

#include <optional>
#include <string>

#include "cairnshared/sqlite.h"
#include "removal/removal_retries.h"
#include "runtime/asio.h"
#include "timings.h"

namespace cairnvault {

// One pass of the worker, run as a whole on the pool for background work (at idle I/O priority: SQLite may
// wait out another process's lock, the removal may take long): takes the oldest queued backup that is not
// waiting after a failure, checks it, removes its tree and deletes its row. A backup whose removal fails,
// or that is there but cannot be opened, stays queued and waits in `retries`; one that is missing, or whose
// location leads out of the backup area, loses its row; `clock` tells when a row is due again. Gives the
// connection the pass leaves open (passes that end before a removal), which the worker closes only after its
// pause.
awaitable<std::optional<cairnshared::sqlite::Connection>> removal_pass(const std::string& database_path,
                                                                       const std::string& backup_dir,
                                                                       RemovalRetries& retries,
                                                                       const Clock& clock = real_clock());

// Runs for ever: first pass at once, the timings' removal pause after every pass; failed backups wait the
// timings' retry spans; all kept on the timings' clock.
awaitable<void> removal_worker(std::string database_path, std::string backup_dir, Timings timings);

}  // namespace cairnvault
