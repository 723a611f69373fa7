#include "cairnshared/error.h"

#include <cstring>

#include <fmt/format.h>

namespace cairnshared {

Error os_error(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  return Error{ErrorKind::os, fmt::format("{} (os error {})", message, errnum), errnum};
}

Error os_error(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error(ec.value());
  }
  return Error{ErrorKind::other, ec.message(), ec.value()};
}

}  // namespace cairnshared
