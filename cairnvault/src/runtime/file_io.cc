#include "runtime/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace cairnvault {

cairnshared::Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(cairnshared::os_error(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

cairnshared::Result<std::string> read_all(int fd, std::size_t limit) {
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(cairnshared::os_error(errno));
    }
    if (got == 0) return content;
    if (content.size() + static_cast<std::size_t>(got) > limit) {
      return std::unexpected(cairnshared::os_error(EFBIG));
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace cairnvault
