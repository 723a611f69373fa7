// The one way into the backup area: where the server's texts point below backup_dir, opened as descriptors.
//
// Backup contents are the least trusted input of the daemon: each client's rsync writes what it likes inside
// its own module, links that point anywhere included, and may swap a directory for a link at any moment. A
// path string that is checked and then used again is therefore never safe. Every file operation on backups
// resolves its location here, once, into a descriptor, and works from that descriptor only:
//  - the server's own "." and ".." are applied to the server's text first (it may address m1/../m2); text
//  that
//    leaves backup_dir is refused with texts::kNotInBackupDir;
//  - backup_dir is opened as the operator configured it (it may itself be a link);
//  - the first component below it is the module; a link there (a device link the daemon made) is followed
//    only while it stays beneath backup_dir;
//  - everything below the module is resolved beneath the module's descriptor: a client's link may point
//    anywhere inside its own module, never out of it;
//  - a NUL byte in any text is refused before anything is touched (the system would cut the name short and
//    act on another file).
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_area/disk_guard.h"
#include "cairnshared/error.h"
#include "runtime/unique_fd.h"

namespace cairnvault {

// Refuses any text that holds a NUL byte.
cairnshared::Result<void> check_no_nul(std::initializer_list<std::string_view> texts);

// openat2 of `relative` beneath the directory `directory`: ".." may not climb above it, and an absolute path
// or a link that leaves it fails with EXDEV (the error's `code`); magic links (/proc/…/fd) are refused. A
// resolution that raced a rename is tried again. The empty path is the directory itself.
cairnshared::Result<UniqueFd> open_beneath(int directory, std::string_view relative, int flags);

// Whether the system lets the daemon resolve beneath a directory at all (openat2 with RESOLVE_BENEATH), which
// every file operation on backups relies on. Tried beneath backup_dir, or beneath the root directory when
// backup_dir cannot be opened (a missing backup_dir is reported where it is used). ENOSYS or EPERM — a
// seccomp filter, or a kernel older than 5.6 — fails with texts::kBeneathRefused; anything else passes.
cairnshared::Result<void> check_beneath_resolution(const std::filesystem::path& backup_dir);

// The components of a relative path with "." dropped and ".." applied; nullopt when ".." climbs above the
// start.
std::optional<std::vector<std::string>> normalised_components(std::string_view text);

// Where a request points below backup_dir.
struct BackupLocation {
  // The components after the server's "." and ".." were applied; the first is the module. None: backup_dir
  // itself.
  std::vector<std::string> components;
  // The path as the request names it (backup_dir and the texts joined), for log lines and listing names.
  std::filesystem::path shown;
};

// Joins backup_dir and `parts` (a part beginning with "/" replaces what was joined before it) and finds the
// location below backup_dir. Fails with texts::kNotInBackupDir when the text leaves backup_dir or names one
// of the node's own names (node_names.h) on the way, with texts::kNulInName for a NUL byte.
//
// Every failure because a path leads out of the backup area, here and in BackupArea, is of the kind
// ErrorKind::outside_backup_area (and says texts::kNotInBackupDir).
cairnshared::Result<BackupLocation> locate(std::string_view backup_dir,
                                           std::initializer_list<std::string_view> parts);

// A directory or file of the backup area opened by descriptor, and the path the request named it by: the path
// serves texts (log lines, listing names) only, never file work.
struct OpenedPath {
  UniqueFd fd;
  std::filesystem::path shown;
};

// backup_dir opened as a directory, and what lies below it opened beneath it. Every module opened on the way
// is checked against its disk's identity (disk_guard.h): a guarded module that is missing, or is not the file
// system it was, fails with ErrorKind::area_unavailable, before anything in it is touched.
class BackupArea {
 public:
  // Opens the guard's backup_dir, following a link the operator made there, and checks that it is the file
  // system it was: ErrorKind::area_unavailable otherwise. The guard outlives the area.
  static cairnshared::Result<BackupArea> open(const DiskGuard& guard);

  // Opens the location with `flags` (kDirectory for a directory to work in, O_RDONLY … for a file). A
  // location that leads outside fails with texts::kNotInBackupDir; anything else the system refuses is its
  // error.
  cairnshared::Result<UniqueFd> open(const BackupLocation& location, int flags) const;

  // Where the opened directory `directory` really lies below backup_dir: its components, none of them a
  // link, whatever links led to it. Fails with texts::kNotInBackupDir when it does not lie below backup_dir.
  cairnshared::Result<std::vector<std::string>> real_components(int directory) const;
  // The directory that `components` (a directory's real components) name, following no link on the way: a
  // link in the place of any component (a device link made since in a module's place, a client's link)
  // fails with ELOOP's error.
  cairnshared::Result<UniqueFd> open_real(const std::vector<std::string>& components, int flags) const;

  // The directory that holds the location's last component, opened as above, and that component's name:
  // for work on the entry itself (removing it) rather than on what it may link to. backup_dir itself has no
  // such entry: it fails with texts::kNotInBackupDir.
  struct Entry {
    UniqueFd parent;
    std::string name;
  };
  cairnshared::Result<Entry> open_entry(const BackupLocation& location) const;

  // Creates the module's directory and `dir` inside it where they are missing. The texts must have passed
  // the creation check (a plain module; a relative dir without ".."). The module must be a directory of its
  // own: a link in its place (a device link) is refused, so that a module never serves another module's
  // directory. Below the module each directory is made beneath the module: a link of the client's on the
  // way may lead anywhere inside the module, never out of it (texts::kNotInBackupDir). Gives how many of the
  // directories on the way (the module first, then each component of dir) were there already: the rest
  // were made by this call. Each directory made is on the disk (its parent synced) when this returns.
  cairnshared::Result<std::size_t> create_directories(std::string_view module, std::string_view dir) const;

  // Undoes create_directories: removes the directories on the way to module/dir after the first `kept`,
  // deepest first, each only while it is empty (a directory that holds something stays, and ends the
  // undoing with the system's error). Resolved as create_directories resolves them.
  cairnshared::Result<void> remove_made_directories(std::string_view module, std::string_view dir,
                                                    std::size_t kept) const;

  int fd() const { return fd_.get(); }
  const DiskGuard& guard() const { return *guard_; }

  // A directory opened to resolve and work beneath, not to read.
  static constexpr int kDirectory = O_PATH | O_DIRECTORY;

 private:
  BackupArea(UniqueFd fd, const DiskGuard& guard) : fd_(std::move(fd)), guard_(&guard) {}
  // The module's own directory (a link in its place is refused with texts::kModuleIsLink).
  cairnshared::Result<UniqueFd> open_module(const std::string& module) const;
  cairnshared::Result<UniqueFd> open_components(const std::vector<std::string>& components, std::size_t count,
                                                int flags) const;
  // The module reached by the first component, opened with `flags` and checked against its disk.
  cairnshared::Result<UniqueFd> open_checked_module(const std::string& component, int flags) const;

  UniqueFd fd_;
  const DiskGuard* guard_;
};

// What most requests need in one call: the location of `parts`, backup_dir opened, and the location opened
// with `flags`. Fails as locate and BackupArea::open do.
cairnshared::Result<OpenedPath> open_in_backup_area(const DiskGuard& guard,
                                                    std::initializer_list<std::string_view> parts, int flags);

}  // namespace cairnvault
