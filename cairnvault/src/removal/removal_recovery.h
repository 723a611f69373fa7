// Settles the removal area against the queue after a crash: an entry whose row was never committed was
// never answered Success, so its backup goes back where it came from; an entry that holds no backup (the
// crash came before the move) goes. An entry whose name was taken again meanwhile, or whose origin cannot
// be read, is kept and reported, never deleted. Entries with a queued row are the worker's.
#pragma once

#include <string>

#include "backup_area/backup_area.h"
#include "backup_area/removal_area.h"
#include "cairnshared/error.h"

namespace cairnvault {

// Runs the recovery, holding the acceptance lock (removal_request.h) so that no removal is being accepted
// meanwhile. Does nothing while backup_dir is not the file system it was, or while the queue cannot be
// read (nothing can be known then). Logs what it puts back or keeps. Blocks on the disk and SQLite.
void recover_removal_area(const std::string& backup_dir, const std::string& database_path);

// Moves the backup of the entry back to its origin below backup_dir, never over anything there (EEXIST's
// or ENOTEMPTY's error then) and never making a directory on the way (ENOENT's error).
cairnshared::Result<void> put_back(const BackupArea& area, std::string_view backup_dir, int entry,
                                   const EntryOrigin& origin);

}  // namespace cairnvault
