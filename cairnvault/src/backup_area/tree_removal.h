// Removal of a directory tree by descriptors, safe against a client that changes the tree while it goes.
//
// Every directory is opened relative to its parent's descriptor, one name at a time, without following a
// link and without crossing into another mount, and every entry is removed relative to the descriptor of
// the directory that holds it. A directory swapped for a link at any moment is then removed as the link it
// has become, and nothing outside the tree's top directory is ever opened or removed, whatever the client
// renames where. A file system mounted anywhere in the tree (a bind mount of the same disk included) is
// never entered, so nothing on it is touched.
//
// The walk holds a bounded number of descriptors at any depth. Going back up to a directory whose
// descriptor it let go, it opens that directory again from the nearest one it still holds, name by name,
// and goes on only if each is still the very directory it left (same device and inode); it never goes
// through "..", whose cost grows with the depth when the tree lies on a bind mount (as a service's
// ReadWritePaths= makes it).
//
// The removal keeps pace with its disk. Removing files writes metadata only (for each file its inode, its
// directory entry and the bitmaps), and all of it goes through the file system's journal: on ext4 about
// 400 MiB for half a million small files. Left to itself, a removal fills the journal faster than the kernel
// writes those blocks home, and then whatever else changes that file system (the rsync daemon creating the
// files of a push) waits for journal space while the journal is checkpointed: a push started a few seconds
// into the removal of 500,000 files went at 0.4 of its speed, blocked in the journal. So every
// `entries_per_sync` entries the removal syncs its file system and waits for it: what it changed goes home
// and the journal's space comes back before anyone else needs it. The removal thus runs at most one batch
// ahead of its disk, and the slower the disk is to take what it and the others wrote, the longer it waits;
// there is no fixed rate. With nothing else running, syncing every 4096 entries made the removal of 500,000
// files about 5 % slower (bench/push_bench.py). A tree that has not reached its disk yet (a backup removed
// moments after it was written) is written out by those syncs first, which `rm -rf` of it never does: such a
// removal takes several times as long, and is no less safe.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cairnshared/error.h"

namespace cairnvault {

struct RemovalPace {
  // Entries removed between two syncs of the tree's file system; 0: never.
  std::size_t entries_per_sync = 0;
  // What syncs the file system of a descriptor: syncfs(2), or what a test puts in its place.
  int (*sync)(int fd) = &::syncfs;
};

// The removal worker's pace.
inline constexpr RemovalPace kGentleRemoval{.entries_per_sync = 4096};

// Removes the entry `name` of the directory `parent`: a directory with everything below it, a link as the
// link alone. Anything else there is refused as removing a directory tree at it fails ("Not a directory"),
// and an entry that cannot be looked at fails with the system's error.
//
// Inside the tree, the first entry that cannot be removed ends the removal; what was removed stays
// removed. Its error text names the entry, "{path}: {why}": the path is `shown` (the text that names
// `name` to people, e.g. its path below the backup directory) followed by the names below it, with bytes
// that are not UTF-8 shown as U+FFFD; why is the system's error, texts::kMountPointNotEntered for a
// directory where another file system is mounted (the top directory included), texts::kTreeChanged for
// a directory that was renamed or replaced while the walk was below it, or texts::kRemovalStopped for the
// entry that was next when the daemon was asked to stop (runtime/stop_request.h).
//
// The removal keeps `pace`: by default the worker's.
//
// Gives the bytes freed: the sizes of the regular files whose last name went (a file that other backups
// share through hard links frees nothing).
cairnshared::Result<std::uint64_t> remove_tree(int parent, const std::string& name, std::string_view shown,
                                               RemovalPace pace = kGentleRemoval);

}  // namespace cairnvault
