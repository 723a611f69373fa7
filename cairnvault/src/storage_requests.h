// Handling of the server's StorageInfo, BackupSize and ListBackup requests: each gives the reply's inner
// value.
#pragma once

#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"
#include "runtime/asio.h"

namespace cairnvault {

awaitable<cairnshared::storage_server::StorageInfo> handle_storage_info(const cairnshared::Config& config);
awaitable<cairnshared::storage_server::BackupSize> handle_backup_size(
    const cairnshared::Config& config, cairnshared::server_storage::BackupSize request);
// Blocks on the file system: the dispatcher runs it on the blocking pool.
cairnshared::storage_server::ListBackup handle_list_backup(const cairnshared::Config& config,
                                                           cairnshared::server_storage::ListBackup request);

}  // namespace cairnvault
