// Backup removal: the RemoveBackup request only queues the backup; the removal worker removes one queued
// backup per pass, pausing after every pass.
#pragma once

#include <chrono>
#include <string>

#include "asio.h"
#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"

namespace cairnvault {

inline constexpr std::chrono::steady_clock::duration kRemovalPause = std::chrono::seconds(10);

awaitable<cairnshared::storage_server::RemoveBackup> handle_remove_backup(
    const cairnshared::Config& config, cairnshared::server_storage::RemoveBackup request);

// Runs for ever: first pass at once, `pause` after every pass.
awaitable<void> removal_worker(std::string database_path, std::string backup_dir,
                               std::chrono::steady_clock::duration pause = kRemovalPause);

}  // namespace cairnvault
