// `cairnvault queue restore`: a queued removal undone, as one settled step (removal_ledger.h): the removal
// is marked as being restored, its backup goes back under its name (removal_place.h: never over anything
// there, never through a link made since), then its row goes. Whatever interrupts it (a kill, Ctrl-C, a
// commit that fails), the next start or queue command finds the backup either waiting aside with its row,
// or back under its name with its row gone. A removal that the worker has claimed, or that is still being
// accepted, is refused and nothing moves. A row queued by an older version has its backup still at its path:
// restoring it only cancels the removal, unless the worker has claimed it.
#pragma once

#include <cstdint>
#include <string>

#include "backup_area/backup_area.h"
#include "cairnshared/error.h"
#include "removal/queue_lock.h"
#include "runtime/clock.h"

namespace cairnvault {

// Restores the removal whose row is `id`, holding the queue's settling lock; gives what was done, for
// people, or why nothing was (no such row, the name taken, the space being freed ...).
cairnshared::Result<std::string> restore_removal(const BackupArea& area, const QueuePaths& queue,
                                                 const Clock& clock, std::int64_t id);

}  // namespace cairnvault
