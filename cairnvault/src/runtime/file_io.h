// Whole-file reads and writes on descriptors, with interrupted calls resumed, and the two steps that make
// what was written survive a power cut: a file replaced in one rename, and a directory's names synced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "cairnshared/error.h"

namespace cairnvault {

// Writes all of `content`; the system's error otherwise.
cairnshared::Result<void> write_all(int fd, std::string_view content);

// Reads to the end of the file, at most `limit` bytes (more is refused with EFBIG's error).
cairnshared::Result<std::string> read_all(int fd, std::size_t limit);

// fsync of the directory known by any descriptor (an O_PATH one too): the names made, renamed or removed in
// it so far survive a power cut.
cairnshared::Result<void> sync_directory(int directory);
// The same for the directory that holds `path`, opened by its path: for the operator's own directories
// (the state, modules and secrets directories), never for anything in a backup.
cairnshared::Result<void> sync_parent_directory(const std::filesystem::path& path);

// Makes the directory at `path` and its missing parents, unless something is there already, each synced
// into its parent: the directories are on the disk before anything written in them is. By path, as
// sync_parent_directory: for the operator's own directories only.
cairnshared::Result<void> create_directories_synced(const std::filesystem::path& path);

// The mode of a file that replace_file writes: by default a file that was there keeps its mode and owner
// (a link in its place: those of the file it led to), and a new one gets `mode` less the umask; `exact`, the
// file gets `mode` itself, whatever was there and whatever the umask (a file that another user's program
// reads).
struct FileMode {
  mode_t mode;
  bool exact = false;
};

// Replaces the file `name` of `directory` with `content`, so that after a power cut at any moment the file
// holds either all of what it held or all of `content`: a temporary of this process's own in the same
// directory (".{name}.{pid}.tmp", a long name cut short there) is written and synced, renamed over the file,
// and the directory synced. A failure leaves no temporary behind.
cairnshared::Result<void> replace_file(int directory, const std::string& name, std::string_view content,
                                       FileMode mode);
// The same for the file at `path`, in the directory that holds it.
cairnshared::Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                                       FileMode mode);

}  // namespace cairnvault
