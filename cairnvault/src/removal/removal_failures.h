// The last failed attempt of each queued row whose removal fails (node_tables.h), for the queue's listing:
// the worker keeps when to try again in memory (removal_retries.h), and writes here what went wrong.
#pragma once

#include <cstdint>
#include <string>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"

namespace cairnvault::removal_failures {

// One more failure of the row, at `now` (Unix seconds), for `why`.
cairnshared::Result<void> record(cairnshared::sqlite::Connection& connection, std::int64_t row_id,
                                 const std::string& why, std::int64_t now);

}  // namespace cairnvault::removal_failures
