// The removal worker: one queued backup per pass, a pause after every pass, for as long as the process runs.
// All it knows about pending work is in the queue table, read afresh each pass, so a removal accepted before
// a crash is carried out after the restart.
#pragma once

#include <optional>
#include <string>

#include "cairnshared/sqlite.h"
#include "runtime/asio.h"
#include "timings.h"

namespace cairnvault {

// One pass of the worker, run as a whole on the pool for background work (at idle I/O priority: SQLite may
// wait out another process's lock, the removal may take long): takes the oldest queued backup, checks it,
// removes its tree and deletes its row. Gives the connection the pass leaves open (passes that end before a
// removal), which the worker closes only after its pause.
awaitable<std::optional<cairnshared::sqlite::Connection>> removal_pass(const std::string& database_path,
                                                                       const std::string& backup_dir);

// Runs for ever: first pass at once, the timings' removal pause after every pass.
awaitable<void> removal_worker(std::string database_path, std::string backup_dir, Timings timings);

}  // namespace cairnvault
