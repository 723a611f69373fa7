// Where a removed backup waits for its space to be freed: beside its own name, in the directory that held
// it, under a hidden name (node_names.h: .cairnvault-removed-{16 hex digits}) that no client can guess, see
// (its rsync module excludes it) or name in a request. A rename within one directory never leaves the
// backup's file system, btrfs subvolume, XFS project or pool branch, and needs no new block or inode: it
// works on every layout operators use, and on a full disk.
//
// A place is known by the real components of its directory (no link among them): finding it again, freeing
// it or putting the backup back never follows a link made since (a device link in a module's place, a
// client's link); a link on the way fails instead. Every rename never replaces what is at its target, and
// every step is synced before it returns, so that what it did survives a power cut.
//
// Older versions moved removed backups into {backup_dir}/.cairnvault-removals/{entry}/backup, beside an
// origin file; such a place waits in that entry and goes back to the backup's own directory (its home).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup_area/backup_area.h"
#include "cairnshared/error.h"
#include "runtime/unique_fd.h"

namespace cairnvault {

struct WaitingPlace {
  std::vector<std::string> directory;  // real components below backup_dir of the directory it waits in
  std::string hidden;                  // its name there while it waits
  std::vector<std::string> home;       // real components of the directory it goes back to
  std::string name;                    // its name there
  bool operator==(const WaitingPlace&) const = default;
};

// A move aside made ready: the backup's directory opened and its place chosen; nothing moved yet.
struct PlannedMove {
  UniqueFd directory;
  WaitingPlace place;
};
cairnshared::Result<PlannedMove> plan_move_aside(const BackupArea& area, const BackupLocation& backup);

// Renames the backup to its hidden name and syncs its directory: done, or nothing moved. What can never be
// moved aside is refused with a text that starts with `shown` (the backup's path) and says why and what to
// do: a mount point (texts::kRemovalOfMountPoint), a read-only snapshot or file system
// (texts::kRemovalReadOnly), a rename the file system refuses within one directory
// (texts::kRemovalNotRenamable); anything else is the system's error.
cairnshared::Result<void> move_aside(const PlannedMove& move, std::string_view shown);

// The directory the backup waits in, opened to work in (fails as BackupArea::open_real does).
cairnshared::Result<UniqueFd> open_waiting_directory(const BackupArea& area, const WaitingPlace& place);

// Whether the backup still waits in `directory` (the place's, opened).
cairnshared::Result<bool> is_waiting(int directory, const WaitingPlace& place);

// Frees the backup's space by descriptors on its own file system (tree_removal.h), then syncs its directory:
// a freed backup never comes back after a power cut. An older version's entry goes with it. Gives the bytes
// freed; failures name the path below backup_dir.
cairnshared::Result<std::uint64_t> free_waiting(const BackupArea& area, int directory,
                                                const WaitingPlace& place);

// Puts the backup back under its name in its home, never over anything there (EEXIST's or ENOTEMPTY's
// error), synced. An older version's entry goes after it.
cairnshared::Result<void> put_back(const BackupArea& area, const WaitingPlace& place);

// The place's path below backup_dir: "{directory}/{hidden}"; and, for people, its whole path.
std::string waiting_path(const WaitingPlace& place);
std::string shown_waiting_path(std::string_view backup_dir, const WaitingPlace& place);

}  // namespace cairnvault
