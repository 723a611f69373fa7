// The RemoveBackup request: checks the backup, moves it into the removal area and queues it for the removal
// worker; the reply goes out at once, long before its space is freed.
#include "removal/removal_request.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "backup_area/paths.h"
#include "backup_area/removal_area.h"
#include "logging/logging.h"
#include "removal/queue_insert.h"
#include "removal/removal_entries.h"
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

// Nothing there to remove, as opposed to something there that cannot be reached.
bool nothing_there(const cairnshared::Error& error) {
  return error.kind == cairnshared::ErrorKind::os &&
         (error.code == ENOENT || error.code == ENOTDIR || error.code == ELOOP);
}

// A directory's tree, or a link, can be removed; anything else never could be.
Result<void> check_removable(const BackupArea::Entry& entry) {
  struct stat status;
  if (::fstatat(entry.parent.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(cairnshared::os_error(errno));
  }
  if (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
    return std::unexpected(cairnshared::os_error(ENOTDIR));
  }
  return {};
}

// Everything that the acceptance of one removal works with.
struct Accepting {
  const cairnshared::Config& config;
  const Clock& clock;
  const cairnshared::RsyncAccess& access;
  std::string shown;  // the backup's path, for people
};

// An entry that holds no backup (yet) goes again; one that cannot go is left for the next start's recovery,
// which removes entries without a backup.
void discard_entry(const RemovalArea& area, const std::string& entry) {
  (void)area.free(entry);
}

// Moves the backup into a new entry of the removal area, queues its removal with the entry, and puts it back
// if the queue did not take it.
Reply move_and_queue(const Accepting& accepting, const BackupArea& backup_area, BackupArea::Entry& target) {
  auto now = seconds_since_epoch(accepting.clock);
  if (!now) {
    logs::main().error(texts::kLogNoTimestamp, now.error().text);
    return answer_error(now.error().text);
  }
  auto area = RemovalArea::open(backup_area.fd(), true);
  if (!area) return refuse(area.error());
  const std::string entry = RemovalArea::new_entry_name(*now);
  const std::string entry_path =
      utils::path_text(utils::fs::path(accepting.config.backup_dir) / kRemovalAreaName / entry);
  auto entry_fd = area->make_entry(entry, {accepting.access.module, accepting.access.dir});
  if (!entry_fd) {
    discard_entry(*area, entry);
    return refuse(entry_fd.error());
  }
  if (auto moved = RemovalArea::move_in(target.parent.get(), target.name, entry_fd->get()); !moved) {
    discard_entry(*area, entry);
    const int code = moved.error().code;
    if (code == EXDEV || code == EBUSY) {
      return refuse(cairnshared::Error{cairnshared::ErrorKind::other,
                                       fmt::format(texts::kRemovalAcrossFileSystems, accepting.shown), 0});
    }
    return refuse(moved.error());
  }

  const QueuedRemoval queued =
      queue_removal(accepting.config.database_path, accepting.access, *now,
                    [&entry](cairnshared::sqlite::Connection& connection, std::int64_t row) {
                      return removal_entries::record(connection, row, entry);
                    });
  if (queued.row != 0) {
    logs::main().info(texts::kLogRemovalAccepted, accepting.access.module, accepting.access.dir, queued.row,
                      entry_path);
    return queued.reply;
  }
  // Not queued, and answered so: the backup goes back where it was.
  if (auto back = RemovalArea::move_out(entry_fd->get(), target.parent.get(), target.name); !back) {
    logs::main().error(texts::kLogKeptInArea, accepting.shown, entry_path, back.error().text);
  } else {
    discard_entry(*area, entry);
  }
  return queued.reply;
}

}  // namespace

std::mutex& acceptance_lock() {
  static std::mutex lock;
  return lock;
}

Result<std::optional<BackupLocation>> find_removal_target(const BackupArea& area, std::string_view backup_dir,
                                                          std::string_view module, std::string_view dir) {
  auto location = locate(backup_dir, {module, dir});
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

Reply handle_remove_backup(const RemovalAcceptance& acceptance,
                           cairnshared::server_storage::RemoveBackup request) {
  const cairnshared::Config& config = acceptance.config;
  const std::lock_guard accepting_one(acceptance_lock());
  // A backup directory that is missing, or not the disk it was, says nothing about the backup.
  auto backup_area = BackupArea::open(config.backup_dir);
  if (!backup_area) return refuse(backup_area.error());
  auto present =
      find_removal_target(*backup_area, config.backup_dir, request.access.module, request.access.dir);
  if (!present) return refuse(present.error());
  if (!*present) {
    // Nothing to remove is what the server wants: it is told the removal was accepted.
    logs::main().warn(texts::kLogBackupMissing);
    return Reply{cairnshared::success<std::int32_t>(0)};
  }
  const BackupLocation& location = **present;
  auto target = backup_area->open_entry(location);
  if (!target) return refuse(target.error());
  if (auto removable = check_removable(*target); !removable) return refuse(removable.error());
  const Accepting accepting{config, acceptance.clock, request.access, utils::path_text(location.shown)};
  return move_and_queue(accepting, *backup_area, *target);
}

}  // namespace cairnvault
