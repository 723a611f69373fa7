// Taking one removal up: its backup's space freed where it waits (removal_place.h), or, for a row of an
// older version, its tree removed at its path; then the row forgotten. Or the removal kept, failing, to be
// tried again after a pause; or forgotten, with why, when there is nothing it could ever free.
#pragma once

#include <optional>

#include "backup_area/backup_area.h"
#include "removal/removal_ledger.h"
#include "removal/removal_retries.h"
#include "runtime/clock.h"

namespace cairnvault {

// What one pass works with.
struct PassContext {
  const std::string& database_path;
  const std::string& backup_dir;
  RemovalRetries& retries;
  const Clock& clock;
  bool grace = false;  // removals have a grace period: its end is said
};

// Takes up `removal`, read on `connection`, on the backup area as it opened (or failed to). Its backup is
// looked at first: a removal with nothing to free is forgotten, one that cannot be looked at fails, both
// on `connection`, which is given back for the worker's pause. Otherwise it is claimed (removal_ledger.h),
// the connection closed, so that a long removal holds none, and the backup freed. Logs every outcome.
// Blocks on the disk and SQLite.
std::optional<ledger::Connection> take_removal(const PassContext& pass, ledger::Connection connection,
                                               const cairnshared::Result<BackupArea>& area,
                                               const ledger::Removal& removal);

}  // namespace cairnvault
