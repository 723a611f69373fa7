#include "removal/removal_request.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "backup_area/backup_area.h"
#include "backup_area/paths.h"
#include "backup_area/removal_check.h"
#include "backup_area/removal_place.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal/queue_insert.h"
#include "removal/removal_ledger.h"
#include "removal/removal_recovery.h"
#include "requests/failure_reply.h"
#include "texts.h"

namespace cairnvault {

namespace {

using Reply = cairnshared::storage_server::RemoveBackup;
using cairnshared::Result;

Reply answer_error(std::string text) {
  return Reply{cairnshared::failure<std::int32_t>(std::move(text))};
}

Reply refuse(const cairnshared::Error& error) {
  return answer_error(failure_reply(error, texts::kLogDeleteFailed));
}

// A directory's tree, or a link, can be removed; anything else never could be.
Result<void> check_removable(const PlannedMove& move) {
  struct stat status;
  if (::fstatat(move.directory.get(), move.place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(cairnshared::os_error(errno));
  }
  if (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
    return std::unexpected(cairnshared::os_error(ENOTDIR));
  }
  return {};
}

// Queues the removal, then moves the backup aside; a backup that cannot be moved is not queued after all.
Reply queue_and_move(const RemovalAcceptance& acceptance, const cairnshared::RsyncAccess& access,
                     const PlannedMove& move, const std::string& shown) {
  const cairnshared::Config& config = acceptance.config;
  auto now = seconds_since_epoch(acceptance.clock);
  if (!now) {
    logs::main().error(texts::kLogNoTimestamp, now.error().text);
    return answer_error(now.error().text);
  }
  // No settling takes this removal for one cut short while it is under way.
  const std::shared_lock under_way(acceptance_gate());
  QueuedRemoval queued = queue_removal(config.database_path, acceptance.clock, access, *now,
                                       ledger::record_accepting(move.place, *now, acceptance.clock));
  if (queued.row == 0) return queued.refusal;

  auto reopened = [&]() -> Result<ledger::Connection> {
    if (queued.connection) return std::move(*queued.connection);
    return ledger::open(config.database_path, acceptance.clock);
  };
  if (auto moved = move_aside(move, shown); !moved) {
    // Not moved: not queued either. A row that cannot be deleted now waits, accepting, for the next start,
    // which finds its backup at its name and drops it.
    auto connection = reopened();
    if (auto forgotten = connection ? ledger::forget(*connection, queued.row)
                                    : Result<void>(std::unexpected(connection.error()));
        !forgotten) {
      logs::main().error(texts::kLogRowDeleteFailed, forgotten.error().text);
    }
    return refuse(moved.error());
  }
  // Whether this is written or not, the removal waits: the next start finds the backup at its place.
  if (auto connection = reopened()) (void)ledger::accepted(*connection, queued.row, *now);
  metrics::removal_queued();
  logs::main().info(texts::kLogRemovalAccepted, access.module, access.dir, queued.row,
                    shown_waiting_path(config.backup_dir, move.place));
  return Reply{cairnshared::success<std::int32_t>(0)};
}

}  // namespace

Reply handle_remove_backup(const RemovalAcceptance& acceptance,
                           cairnshared::server_storage::RemoveBackup request) {
  // A backup directory that is missing, or not the disk it was, says nothing about the backup.
  auto backup_area = BackupArea::open(acceptance.guard);
  if (!backup_area) return refuse(backup_area.error());
  auto present = find_removal_target(*backup_area, request.access.module, request.access.dir);
  if (!present) return refuse(present.error());
  if (!*present) {
    // Nothing to remove is what the server wants: it is told the removal was accepted.
    logs::main().warn(texts::kLogBackupMissing);
    return Reply{cairnshared::success<std::int32_t>(0)};
  }
  const BackupLocation& location = **present;
  auto move = plan_move_aside(*backup_area, location);
  if (!move) return refuse(move.error());
  if (auto removable = check_removable(*move); !removable) return refuse(removable.error());
  return queue_and_move(acceptance, request.access, *move, utils::path_text(location.shown));
}

}  // namespace cairnvault
