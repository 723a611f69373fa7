/*
 * Hides a backup by renaming it within its own directory, then either frees it or renames it back.
 * plan_move_aside opens the directory and picks the hidden name, and move_aside does the rename
 * through that same descriptor. Later steps start from a WaitingPlace alone: its directory is
 * opened again, and free_waiting or put_back finishes the job. Both remove an older version's
 * entry last, after the backup has left it.
 */
#include "backup_area/removal_place.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "backup_area/node_names.h"
#include "backup_area/tree_removal.h"
#include "cairnshared/utf8.h"
#include "runtime/file_io.h"
#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::os_error;
using cairnshared::Result;

// Reads errno, so it must come straight after the failed call, before anything else can change it.
std::unexpected<cairnshared::Error> system_error() {
  return std::unexpected(os_error(errno));
}

// Renames, never over what is at the target. A pool of disks through FUSE (mergerfs) refuses
// RENAME_NOREPLACE: there the target is checked absent first, which holds for a name that no one else makes.
Result<void> rename_no_replace(int from_directory, const std::string& from, int to_directory,
                               const std::string& to) {
  if (::renameat2(from_directory, from.c_str(), to_directory, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return system_error();
  struct stat status;
  // Gives the same EEXIST as the kernel's own check would, so callers need not know which way was
  // taken.
  if (::fstatat(to_directory, to.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(os_error(EEXIST));
  }
  // Only ENOENT proves the name free; after any other failure nothing is renamed.
  if (errno != ENOENT) return system_error();
  if (::renameat(from_directory, from.c_str(), to_directory, to.c_str()) != 0) return system_error();
  return {};
}

// Whether `name` in `directory` is a btrfs subvolume marked read-only (a read-only snapshot). Anything that
// is not a subvolume's top, or not on btrfs, is not one.
bool is_read_only_snapshot(int directory, const std::string& name) {
  const UniqueFd top(
      ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct statfs system;
  // A failed open also answers false: move_aside then goes on to its rename, which reports its own
  // error.
  if (!top.valid() || ::fstatfs(top.get(), &system) != 0 || system.f_type != BTRFS_SUPER_MAGIC) return false;
  std::uint64_t flags = 0;
  return ::ioctl(top.get(), BTRFS_IOC_SUBVOL_GETFLAGS, &flags) == 0 && (flags & BTRFS_SUBVOL_RDONLY) != 0;
}

// Puts a slash after each component: {"mod", "a"} with "x" gives "mod/a/x", and no components give
// just "x".
std::string joined(const std::vector<std::string>& components, std::string_view last) {
  std::string path;
  for (const std::string& component : components) (path += component) += '/';
  return path += last;
}

bool in_older_entry(const WaitingPlace& place) {
  return place.directory.size() == 2 && place.directory.front() == kNodeDirName;
}

// What is left of an older version's entry once its backup went: its origin file.
Result<void> remove_older_entry(const BackupArea& area, const WaitingPlace& place) {
  // The entry is removed with everything in it, so a backup still waiting there would be lost:
  // call this only once it is freed or moved out.
  if (!in_older_entry(place)) return {};
  auto node_dir = area.open_real({kNodeDirName}, BackupArea::kDirectory);
  if (!node_dir) return std::unexpected(node_dir.error());
  // An entry already gone counts as done, and the directory is still synced.
  if (auto removed =
          remove_tree(node_dir->get(), place.directory[1], joined({kNodeDirName}, place.directory[1]));
      !removed && removed.error().code != ENOENT) {
    return std::unexpected(removed.error());
  }
  return sync_directory(node_dir->get());
}

}  // namespace

Result<PlannedMove> plan_move_aside(const BackupArea& area, const BackupLocation& backup) {
  auto entry = area.open_entry(backup);
  if (!entry) return std::unexpected(entry.error());
  // Taken from the opened directory, not from the requested path, so the stored place names the
  // directory the rename really happens in.
  auto directory = area.real_components(entry->parent.get());
  if (!directory) return std::unexpected(directory.error());
  // Directory and home are equal here: a backup "daily" in "mod" waits in {"mod"} and goes back to
  // {"mod"} as "daily".
  WaitingPlace place{*directory, new_removed_name(), *directory, entry->name};
  return PlannedMove{std::move(entry->parent), std::move(place)};
}

Result<void> move_aside(const PlannedMove& move, std::string_view shown) {
  const WaitingPlace& place = move.place;
  // A read-only btrfs snapshot can be renamed within its directory, but nothing in it could ever be freed.
  if (is_read_only_snapshot(move.directory.get(), place.name)) {
    return cairnshared::fail(fmt::format(texts::kRemovalReadOnly, shown));
  }
  auto renamed = rename_no_replace(move.directory.get(), place.name, move.directory.get(), place.hidden);
  if (!renamed) {
    const cairnshared::Error& error = renamed.error();
    switch (error.code) {
      case EBUSY:
        return cairnshared::fail(fmt::format(texts::kRemovalOfMountPoint, shown));
      case EROFS:
        return cairnshared::fail(fmt::format(texts::kRemovalReadOnly, shown));
      case EXDEV:
        return cairnshared::fail(fmt::format(texts::kRemovalNotRenamable, shown, error.text));
      default:
        return renamed;
    }
  }
  return sync_directory(move.directory.get());
}

Result<UniqueFd> open_waiting_directory(const BackupArea& area, const WaitingPlace& place) {
  return area.open_real(place.directory, BackupArea::kDirectory);
}

Result<bool> is_waiting(int directory, const WaitingPlace& place) {
  struct stat status;
  if (::fstatat(directory, place.hidden.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Any other error is passed on, so a backup that cannot be looked at is not reported as gone.
  if (errno == ENOENT) return false;
  return system_error();
}

Result<std::uint64_t> free_waiting(const BackupArea& area, int directory, const WaitingPlace& place) {
  // A missing hidden name fails here with ENOENT, because remove_tree refuses a top entry it
  // cannot find.
  auto freed = remove_tree(directory, place.hidden, waiting_path(place));
  if (!freed) return freed;
  if (auto synced = sync_directory(directory); !synced) return std::unexpected(synced.error());
  if (auto removed = remove_older_entry(area, place); !removed) return std::unexpected(removed.error());
  return freed;
}

Result<void> put_back(const BackupArea& area, const WaitingPlace& place) {
  auto directory = open_waiting_directory(area, place);
  if (!directory) return std::unexpected(directory.error());
  // Both directories are opened before the rename, so a home that is missing or has become a link
  // leaves the backup waiting where it was.
  auto home = area.open_real(place.home, BackupArea::kDirectory);
  if (!home) return std::unexpected(home.error());
  if (auto moved = rename_no_replace(directory->get(), place.hidden, home->get(), place.name); !moved) {
    return moved;
  }
  if (auto synced = sync_directory(home->get()); !synced) return synced;
  // Home was synced first, so the new name is on disk before the loss of the old one; within a
  // single directory one sync covers both.
  if (place.home != place.directory) {
    if (auto synced = sync_directory(directory->get()); !synced) return synced;
  }
  return remove_older_entry(area, place);
}

// Bytes that are not UTF-8 are replaced, so the result is for messages and may not open the place.
std::string waiting_path(const WaitingPlace& place) {
  return cairnshared::utf8::lossy(joined(place.directory, place.hidden));
}

std::string shown_waiting_path(std::string_view backup_dir, const WaitingPlace& place) {
  return cairnshared::utf8::lossy(
      (std::filesystem::path(backup_dir) / joined(place.directory, place.hidden)).native());
}

}  // namespace cairnvault
