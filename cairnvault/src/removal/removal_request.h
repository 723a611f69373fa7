// The RemoveBackup request: the backup leaves its module at once, for the node's removal area, and its
// removal is queued for the removal worker (removal_worker.h), which frees its space later; and the removal
// check that both use.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "backup_area/backup_area.h"
#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"
#include "runtime/clock.h"

namespace cairnvault {

// The removal check of a backup: its location below backup_dir when something is there to remove, nullopt
// when nothing is: a name on the way is missing (ENOENT), a file stands where a directory is named
// (ENOTDIR), or links loop (ELOOP). A location that leads out of the backup area, or is backup_dir itself,
// fails with texts::kNotInBackupDir; a NUL byte with texts::kNulInName. Any other failure to open it (no
// permission, a call the system refuses, an I/O error, no descriptors left) is the system's error: the
// backup may well be there, so it must not count as gone. `area` is backup_dir opened (a backup_dir that
// cannot be opened, or is not the file system it was, says nothing about the backup).
cairnshared::Result<std::optional<BackupLocation>> find_removal_target(const BackupArea& area,
                                                                       std::string_view backup_dir,
                                                                       std::string_view module,
                                                                       std::string_view dir);

// Accepts the removal of an existing backup that lies strictly inside backup_dir: moves it into the
// removal area and queues it with its entry, then answers Success(0); from then on its name is free, and a
// backup made again under it is a new one. A backup that does not exist is answered Success(0) too, and
// queues nothing. Refused with an Error, with nothing moved or queued: a backup that cannot be opened, one
// that is a file rather than a directory or link (its removal could never succeed), one on another file
// system than the removal area (texts::kRemovalAcrossFileSystems), and a removal the queue did not take
// (the backup is put back first). Logs the acceptance and every failure (failure_reply.h). The row is dated
// on the acceptance's clock. Blocks on the file system and SQLite: the dispatcher runs it on the blocking
// pool.
struct RemovalAcceptance {
  const cairnshared::Config& config;
  const Clock& clock;
};
cairnshared::storage_server::RemoveBackup handle_remove_backup(
    const RemovalAcceptance& acceptance, cairnshared::server_storage::RemoveBackup request);

// Held from the moment a backup is moved into the removal area until its row is committed or it is put
// back: an entry without a row is then one being accepted, which the recovery (removal_recovery.h) must
// leave alone.
std::mutex& acceptance_lock();

}  // namespace cairnvault
