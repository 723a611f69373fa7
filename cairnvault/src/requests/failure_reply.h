// What a request that failed answers and logs, the same for every request on a backup (BackupSize,
// ListBackup, GetAlc, RemoveBackup).
#pragma once

#include <string>

#include <fmt/format.h>

#include "cairnshared/error.h"

namespace cairnvault {

// The text the reply carries for `error`, logged first as `log_line` (the request's own ERROR line, its {}
// filled with the error's text) on the main target. A name that leads out of the backup area
// (ErrorKind::outside_backup_area) is the asker's doing, not the node's trouble: it is answered with
// texts::kNotInBackupDir and not logged.
std::string failure_reply(const cairnshared::Error& error, fmt::format_string<const std::string&> log_line);

}  // namespace cairnvault
