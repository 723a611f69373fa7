#include "logging/dated_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cairnshared/error.h"
#include "runtime/file_io.h"
#include "runtime/local_time.h"

namespace cairnvault::logs {
namespace {

void report_failure(std::string_view line, int errnum) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  fmt::print(stderr, "Error performing logging.\n    attempted to log: {}\n    with error: {}\n", line,
             cairnshared::os_error(errnum).text);
  std::fflush(stderr);
}

// A file removed while open (with its directory, say) takes every later write without a failure, and the
// records are gone with it; such a file is opened anew by its path, which creates it or reports why not.
bool removed(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && info.st_nlink == 0;
}

}  // namespace

DatedFileSink::DatedFileSink(std::filesystem::path dir, std::string program, const Clock& clock)
    : dir_(std::move(dir)), program_(std::move(program)), clock_(clock) {}

DatedFileSink::~DatedFileSink() {
  close_file();
}

std::filesystem::path DatedFileSink::file_for(Clock::Wall::time_point when) const {
  return dir_ / fmt::format("{}.{:%Y-%m-%d}.log", program_, local_fields(when));
}

void DatedFileSink::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_path_.clear();
}

void DatedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  const std::string_view text(line.data(), line.size());

  const auto path = file_for(clock_.wall_now());
  if (fd_ < 0 || path != open_path_ || removed(fd_)) {
    close_file();
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      report_failure(text, errno);
      return;
    }
    open_path_ = path;
  }
  if (auto written = write_all(fd_, text); !written) {
    close_file();
    report_failure(text, written.error().code);
  }
}

}  // namespace cairnvault::logs
