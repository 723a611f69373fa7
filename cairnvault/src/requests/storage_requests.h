// Handling of the server's StorageInfo, BackupSize and ListBackup requests: each gives the reply's inner
// value.
#pragma once

#include "backup_area/disk_guard.h"
#include "cairnshared/storage/packets.h"
#include "requests/reply_budget.h"
#include "requests/storage_queries.h"
#include "runtime/asio.h"
#include "runtime/async_semaphore.h"

namespace cairnvault {

// Each runs its child (df, find) once `children` gives it a turn.
awaitable<cairnshared::storage_server::StorageInfo> handle_storage_info(const DiskGuard& guard,
                                                                        AsyncSemaphore& df_children);
awaitable<cairnshared::storage_server::BackupSize> handle_backup_size(
    const DiskGuard& guard, AsyncSemaphore& find_children, cairnshared::server_storage::BackupSize request);

// What the listing of a ListBackup is guessed to hold, from its directory's size (utils::estimate_listing;
// nothing when the directory cannot be opened: the listing then fails at once). Blocks on the file system,
// like the listing.
utils::ListingEstimate estimate_list_backup(const DiskGuard& guard,
                                            const cairnshared::server_storage::ListBackup& request);
// Blocks on the file system: the dispatcher runs it on the blocking pool. The listing grows within
// `growth` (if given) with room made for `expected_entries`; when `growth` refuses, the reply is empty
// and nothing is logged: the caller drops it.
cairnshared::storage_server::ListBackup handle_list_backup(
    const DiskGuard& guard, const cairnshared::server_storage::ListBackup& request,
    ReplyGrowth* growth = nullptr, std::size_t expected_entries = 0);

}  // namespace cairnvault
