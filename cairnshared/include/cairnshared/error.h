// Errors as values. An Error carries the text that people see (in replies and log lines) and, where the
// system handles them apart, its kind: set where the error is made and tested where it is handled, so that
// rewording a text never changes what is done about it.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace cairnshared {

enum class ErrorKind {
  other,
  invalid_input,        // a configuration that cannot be used
  invalid_data,         // a frame whose payload does not decode
  unexpected_eof,       // a stream that ends inside a frame, or accepts no more bytes
  os,                   // an operating-system error; `code` holds errno
  outside_backup_area,  // a name, "..", link or file-system crossing that leads out of the backup area
  area_unavailable,     // backup_dir is missing, or is not the file system it was (a disk not mounted)
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text;
  int code = 0;  // errno for ErrorKind::os

  const std::string& what() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// An error the daemon raises itself, with its fixed message.
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error{kind, std::move(text), 0});
}

// "{system message} (os error {n})", the rendering used for every operating-system error.
Error os_error(int errnum);
Error os_error(const std::error_code& ec);

}  // namespace cairnshared
