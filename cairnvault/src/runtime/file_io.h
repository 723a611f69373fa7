// Whole-file reads and writes on descriptors, with interrupted calls resumed, and the two steps that make
// what was written survive a power cut: a file replaced in one rename, and a directory's names synced.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// Replaces the file `name` of `directory` with `content`, so that after a power cut at any moment the file
// holds either all of what it held or all of `content`: a temporary of this process's own in the same
// directory is written and synced, renamed over the file, and the directory synced. A file that was there
// keeps its mode and owner; a new one gets `mode`, less the umask. A failure leaves no temporary behind.
cairnshared::Result<void> replace_file(int directory, const std::string& name, std::string_view content,
                                       mode_t mode);

}  // namespace cairnvault
