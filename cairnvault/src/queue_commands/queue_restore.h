// `cairnvault queue restore`: a queued removal undone. The backup goes back from the removal area to its
// module and name, never over anything there, and its row is deleted, in one transaction; a backup whose
// space the worker has started to free is refused. A row queued by an older version of the daemon has its
// backup still at its path: restoring it only cancels the removal.
#pragma once

#include <cstdint>
#include <string>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"
#include "cairnshared/storage/config.h"

namespace cairnvault {

// Restores the row `row_id`; gives what was done, for people, or why nothing was (the name is taken, the
// space is being freed, no such row ...). The backup area's identity must be expected (area_identity.h).
cairnshared::Result<std::string> restore_removal(const cairnshared::Config& config,
                                                 cairnshared::sqlite::Connection& connection,
                                                 std::int64_t row_id);

}  // namespace cairnvault
