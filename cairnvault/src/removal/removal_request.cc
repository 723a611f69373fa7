// The RemoveBackup request: checks the backup and queues it for the removal worker; the reply goes out at
// once, long before the backup is gone.
#include "removal/removal_request.h"

#include <fcntl.h>

#include <cerrno>

#include "logging/logging.h"
#include "removal/queue_insert.h"
#include "texts.h"

namespace cairnvault {

namespace {

using Reply = cairnshared::storage_server::RemoveBackup;

Reply answer_error(std::string text) {
  return Reply{cairnshared::failure<std::int32_t>(std::move(text))};
}

// Nothing there to remove, as opposed to something there that cannot be reached.
bool nothing_there(const cairnshared::Error& error) {
  return error.kind == cairnshared::ErrorKind::os &&
         (error.code == ENOENT || error.code == ENOTDIR || error.code == ELOOP);
}

}  // namespace

cairnshared::Result<std::optional<BackupLocation>> find_removal_target(std::string_view backup_dir,
                                                                       std::string_view module,
                                                                       std::string_view dir) {
  auto location = locate(backup_dir, {module, dir});
  if (!location) return std::unexpected(location.error());
  if (location->components.empty())
    return cairnshared::fail(texts::kNotInBackupDir, cairnshared::ErrorKind::outside_backup_area);
  // A backup directory that is missing says nothing about the backup (a disk not mounted, a configuration
  // that points elsewhere): only what is missing below it is gone.
  auto area = BackupArea::open(backup_dir);
  if (!area) return std::unexpected(area.error());
  auto target = area->open(*location, O_PATH);
  if (!target) {
    if (nothing_there(target.error())) return std::nullopt;
    return std::unexpected(target.error());
  }
  return std::move(*location);
}

Reply handle_remove_backup(const cairnshared::Config& config,
                           cairnshared::server_storage::RemoveBackup request) {
  auto present = find_removal_target(config.backup_dir, request.access.module, request.access.dir);
  if (!present) {
    if (present.error().kind == cairnshared::ErrorKind::outside_backup_area)
      return answer_error(texts::kNotInBackupDir);
    logs::main().error(texts::kLogDeleteFailed, present.error().text);
    return answer_error(present.error().text);
  }
  if (!*present) {
    // Nothing to remove is what the server wants: it is told the removal was accepted.
    logs::main().warn(texts::kLogBackupMissing);
    return Reply{cairnshared::success<std::int32_t>(0)};
  }

  return queue_removal(config.database_path, std::move(request.access));
}

}  // namespace cairnvault
