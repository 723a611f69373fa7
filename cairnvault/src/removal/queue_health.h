// The watch over the queue database's integrity. Damage is said once per time it is found, plainly: one
// ERROR line naming the file and what an operator should do, an internal-error report, and the status line
// and metrics, which show it until a check finds the file healthy again (an INFO line then says so). In
// between, whatever else fails on the damaged file is logged as it always is, but the damage is not said
// again.
//
// Every call may come from any thread; checks run one at a time, on the caller's thread, and block it while
// SQLite reads the whole file (the queue is small).
#pragma once

#include <string>

#include "cairnshared/error.h"

namespace cairnvault::queue_health {

// Runs the integrity check (PRAGMA quick_check) of the queue database at `database_path`: at start-up, and
// from the two calls below. A missing file is healthy (it is made on first use); a check that cannot run (a
// lock, a file that cannot be opened) changes nothing.
void check(const std::string& database_path);

// For an error of a queue operation: one that says the file is damaged ("malformed", "not a database") runs
// the check, unless damage is known already.
void note_error(const std::string& database_path, const cairnshared::Error& error);

// For a queue operation that worked: while damage is known, runs the check, to notice a file that has been
// replaced or restored. Costs nothing otherwise.
void note_success(const std::string& database_path);

}  // namespace cairnvault::queue_health
