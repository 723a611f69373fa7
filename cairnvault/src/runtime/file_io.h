// Whole-file reads and writes on descriptors, with interrupted calls resumed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cairnshared/error.h"

namespace cairnvault {

// Writes all of `content`; the system's error otherwise.
cairnshared::Result<void> write_all(int fd, std::string_view content);

// Reads to the end of the file, at most `limit` bytes (more is refused with EFBIG's error).
cairnshared::Result<std::string> read_all(int fd, std::size_t limit);

}  // namespace cairnvault
