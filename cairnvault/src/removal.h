// Backup removal: the RemoveBackup request only queues the backup; the removal worker removes one queued
// backup per pass, pausing after every pass.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "asio.h"
#include "backup_area.h"
#include "cairnshared/sqlite.h"
#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"

namespace cairnvault {

inline constexpr std::chrono::steady_clock::duration kRemovalPause = std::chrono::seconds(10);

// The removal check of a backup: its location below backup_dir when something is there to remove, nullopt
// when nothing is (or it cannot be reached: any failure counts as nothing there). A location that leads out
// of the backup area, or is backup_dir itself, fails with kNotInBackupDir; a NUL byte with kNulInName.
cairnshared::Result<std::optional<BackupLocation>> find_removal_target(std::string_view backup_dir,
                                                                       std::string_view module,
                                                                       std::string_view dir);

// Queues an existing backup that lies strictly inside backup_dir and answers Success(0) at once; a backup
// that does not exist is answered Success(0) too, and queues nothing. Blocks on the file system and
// SQLite (which may wait out another process's lock): the dispatcher runs it on the blocking pool.
cairnshared::storage_server::RemoveBackup handle_remove_backup(
    const cairnshared::Config& config, cairnshared::server_storage::RemoveBackup request);

// One pass of the worker, run as a whole on the pool for background work (at idle I/O priority: SQLite may
// wait out another process's lock, the removal may take long): takes the oldest queued backup, checks it,
// removes its tree and deletes its row. Gives the connection the pass leaves open (passes that end before a
// removal), which the worker closes only after its pause.
awaitable<std::optional<cairnshared::sqlite::Connection>> removal_pass(const std::string& database_path,
                                                                       const std::string& backup_dir);

// Runs for ever: first pass at once, `pause` after every pass. The daemon always uses kRemovalPause.
awaitable<void> removal_worker(std::string database_path, std::string backup_dir,
                               std::chrono::steady_clock::duration pause = kRemovalPause);

}  // namespace cairnvault
