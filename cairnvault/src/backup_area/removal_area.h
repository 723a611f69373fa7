// The removal area: the node's own directory in backup_dir, outside every module, where a backup goes the
// moment its removal is accepted. No rsync client sees or changes it (a module of its name is refused), so
// from then on the backup's name in its module is free: a retried backup made under the same name is a new
// one and is never removed in its place. The removal worker frees the space of what is in the area later.
//
// One entry per accepted removal, a directory named after the time and a random number:
//   {backup_dir}/.cairnvault-removals/{entry}/origin   where it came from (module and dir), written first
//   {backup_dir}/.cairnvault-removals/{entry}/backup   the backup itself, moved in by one atomic rename
// The area also holds the identity marker of the backup area (area_identity.h).
//
// Everything works on descriptors: the area is opened beneath backup_dir's descriptor without following a
// link, entries beneath the area's. Renames never replace what is at their target. Each step is synced
// before the next, so that after a crash at any point the entry tells what happened: no origin (nothing
// moved), an origin and no backup (nothing moved), or both (moved; whether its removal was accepted is up
// to the queue).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cairnshared/error.h"
#include "runtime/unique_fd.h"

namespace cairnvault {

inline constexpr char kRemovalAreaName[] = ".cairnvault-removals";
inline constexpr char kAreaMarkerName[] = "area-id";

// Where an entry's backup came from: the texts of the request that removed it.
struct EntryOrigin {
  std::string module;
  std::string dir;
  bool operator==(const EntryOrigin&) const = default;
};

class RemovalArea {
 public:
  // The area beneath the opened backup_dir; with `create`, made (mode 0700, synced) when missing. A link
  // or anything but a directory in its place fails (ELOOP, ENOTDIR).
  static cairnshared::Result<RemovalArea> open(int backup_dir, bool create);

  // A name for a new entry, unique in practice: "{UTC time}-{16 random hex digits}".
  static std::string new_entry_name(std::int64_t unix_seconds);
  // Whether `name` is one that new_entry_name makes (the marker and anything else are not entries).
  static bool is_entry_name(std::string_view name);

  // Makes the entry's directory and its origin file, both synced. Gives the entry's descriptor.
  cairnshared::Result<UniqueFd> make_entry(const std::string& entry, const EntryOrigin& origin) const;
  // The entry's directory, or ENOENT's error when it is gone.
  cairnshared::Result<UniqueFd> open_entry(const std::string& entry) const;

  // Moves `name` of the directory `parent` into the entry as its backup, then syncs both directories.
  // EXDEV (another file system, a bind mount included) and EBUSY (a mount point) fail with the system's
  // error and move nothing.
  static cairnshared::Result<void> move_in(int parent, const std::string& name, int entry);
  // Moves the entry's backup back to `name` of `parent`, never over anything there (EEXIST's error then).
  static cairnshared::Result<void> move_out(int entry, int parent, const std::string& name);

  static cairnshared::Result<EntryOrigin> origin(int entry);
  static cairnshared::Result<bool> holds_backup(int entry);

  // Removes the entry's backup, by descriptors and on its own file system only (tree_removal.h), then the
  // entry itself; an entry without a backup just goes. Failures name the path below backup_dir. Gives the
  // bytes of the backup freed.
  cairnshared::Result<std::uint64_t> free(const std::string& entry) const;

  // The names of the entries, in no order.
  cairnshared::Result<std::vector<std::string>> entries() const;

  int fd() const { return fd_.get(); }

 private:
  explicit RemovalArea(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace cairnvault
