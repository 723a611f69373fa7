// The RemoveBackup request: it only queues the backup, which the removal worker (removal_worker.h) removes
// later; and the removal check that both use.
#pragma once

#include <optional>
#include <string_view>

#include "backup_area/backup_area.h"
#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"

namespace cairnvault {

// The removal check of a backup: its location below backup_dir when something is there to remove, nullopt
// when nothing is: a name on the way is missing (ENOENT), a file stands where a directory is named
// (ENOTDIR), or links loop (ELOOP). A location that leads out of the backup area, or is backup_dir itself,
// fails with texts::kNotInBackupDir; a NUL byte with texts::kNulInName. Any other failure to open it (no
// permission, a call the system refuses, an I/O error, no descriptors left) is the system's error: the
// backup may well be there, so it must not count as gone. So is a backup_dir that cannot be opened, even a
// missing one: it says nothing about the backup (a disk not mounted, for one).
cairnshared::Result<std::optional<BackupLocation>> find_removal_target(std::string_view backup_dir,
                                                                       std::string_view module,
                                                                       std::string_view dir);

// Queues an existing backup that lies strictly inside backup_dir and answers Success(0) at once; a backup
// that does not exist is answered Success(0) too, and queues nothing. A backup that cannot be opened for
// any other reason is answered with the system's error, logged, and not queued. Blocks on the file system and
// SQLite (which may wait out another process's lock): the dispatcher runs it on the blocking pool.
cairnshared::storage_server::RemoveBackup handle_remove_backup(
    const cairnshared::Config& config, cairnshared::server_storage::RemoveBackup request);

}  // namespace cairnvault
