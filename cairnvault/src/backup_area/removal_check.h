// The removal check: what a removal of `module`/`dir` takes, when something is there to take. Shared by the
// RemoveBackup request and the removal worker (for rows of an older version, whose backups are still at
// their paths).
#pragma once

#include <optional>
#include <string_view>

#include "backup_area/backup_area.h"
#include "cairnshared/error.h"

namespace cairnvault {

// The backup's location below backup_dir when something is there to remove, nullopt when nothing is: a
// name on the way is missing (ENOENT), a file stands where a directory is named (ENOTDIR), or links loop
// (ELOOP). A location that leads out of the backup area, or is backup_dir itself, fails with
// texts::kNotInBackupDir; a NUL byte with texts::kNulInName. Any other failure to open it (no permission, a
// call the system refuses, an I/O error, no descriptors left, a guarded disk not mounted) is that error:
// the backup may well be there, so it must not count as gone. `area` is backup_dir opened.
cairnshared::Result<std::optional<BackupLocation>> find_removal_target(const BackupArea& area,
                                                                       std::string_view module,
                                                                       std::string_view dir);

}  // namespace cairnvault
