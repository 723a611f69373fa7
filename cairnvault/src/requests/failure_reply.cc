/*
 * Picks the reply by the error's kind: outside_backup_area returns before the log call, other
 * kinds pass their text through unchanged.
 */
#include "requests/failure_reply.h"

#include "logging/logging.h"
#include "texts.h"

namespace cairnvault {

std::string failure_reply(const cairnshared::Error& error, fmt::format_string<const std::string&> log_line) {
  if (error.kind == cairnshared::ErrorKind::outside_backup_area) return texts::kNotInBackupDir;
  logs::main().error(log_line, error.text);
  return error.text;
}

}  // namespace cairnvault
