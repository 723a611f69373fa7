/*
 * Looks up what a removal request names: the texts become a location, which is opened to see that
 * it exists, and the answer is that location, nothing, or an error.
 */
#include "backup_area/removal_check.h"

#include <fcntl.h>

#include <cerrno>

#include "texts.h"

namespace cairnvault {
namespace {

// Nothing there to remove, as opposed to something there that cannot be reached.
bool nothing_there(const cairnshared::Error& error) {
  // The kind is tested too, because a backup disk that is not mounted reports area_unavailable and
  // must not pass for a backup already gone.
  return error.kind == cairnshared::ErrorKind::os &&
         (error.code == ENOENT || error.code == ENOTDIR || error.code == ELOOP);
}

}  // namespace

cairnshared::Result<std::optional<BackupLocation>> find_removal_target(const BackupArea& area,
                                                                       std::string_view module,
                                                                       std::string_view dir) {
  auto location = locate(area.guard().backup_dir(), {module, dir});
  if (!location) return std::unexpected(location.error());
  if (location->components.empty())
    return cairnshared::fail(texts::kNotInBackupDir, cairnshared::ErrorKind::outside_backup_area);
  auto target = area.open(*location, O_PATH);
  if (!target) {
    if (nothing_there(target.error())) return std::nullopt;
    return std::unexpected(target.error());
  }
  return std::move(*location);
}

}  // namespace cairnvault
