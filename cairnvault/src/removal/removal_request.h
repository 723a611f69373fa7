// The RemoveBackup request: the backup leaves its name at once, renamed aside beside it (removal_place.h),
// and its removal is queued for the removal worker (removal_worker.h), which frees its space later.
#pragma once

#include "backup_area/disk_guard.h"
#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"
#include "runtime/clock.h"

namespace cairnvault {

// Accepts the removal of an existing backup that lies strictly inside backup_dir, in the order that no
// crash or power cut can break (removal_ledger.h): its row and record committed and synced, the backup
// renamed aside and its directory synced, then the answer Success(0); from then on its name is free, and a
// backup made again under it is a new one. A backup that does not exist is answered Success(0) too, and
// queues nothing. Refused with an Error, nothing moved and nothing queued: a backup that cannot be opened,
// one that is a file rather than a directory or link (its removal could never succeed), one that cannot
// be renamed aside (a mount point, a read-only snapshot: removal_place.h), and a removal the queue did not
// take. Logs the acceptance and every failure (failure_reply.h). The row is dated on the acceptance's
// clock. Blocks on the file system and SQLite: the dispatcher runs it on the blocking pool.
struct RemovalAcceptance {
  const cairnshared::Config& config;
  const Clock& clock;
  const DiskGuard& guard;
};
cairnshared::storage_server::RemoveBackup handle_remove_backup(
    const RemovalAcceptance& acceptance, cairnshared::server_storage::RemoveBackup request);

}  // namespace cairnvault
