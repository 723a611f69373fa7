#include "monitoring/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "backup_area/paths.h"
#include "logging/logging.h"
#include "monitoring/metrics_text.h"
#include "monitoring/node_metrics.h"
#include "runtime/tasks.h"
#include "texts.h"

namespace cairnvault {
namespace {

cairnshared::Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cairnshared::os_error(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

cairnshared::Result<void> write_metrics(const std::filesystem::path& path, const Clock& clock) {
  return replace_file(path, metrics_text(metrics::snapshot(), clock.wall_now()));
}

void log_failure(const std::filesystem::path& path, const cairnshared::Error& error) {
  logs::main().error(texts::kLogMetricsWriteFailed, utils::path_text(path), error.text);
}

}  // namespace

cairnshared::Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(cairnshared::os_error(errno));
  cairnshared::Result<void> written = {};
  if (::fchmod(fd, 0644) != 0) written = std::unexpected(cairnshared::os_error(errno));
  if (written) written = write_all(fd, text);
  if (::close(fd) != 0 && written) written = std::unexpected(cairnshared::os_error(errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = std::unexpected(cairnshared::os_error(errno));
  }
  if (!written) ::unlink(temporary.c_str());
  return written;
}

awaitable<void> metrics_file_writer(std::filesystem::path path, std::chrono::seconds period,
                                    const Clock& clock) {
  std::string last_failure;
  for (;;) {
    auto written = co_await run_blocking([&] { return write_metrics(path, clock); });
    if (!written && written.error().text != last_failure) log_failure(path, written.error());
    last_failure = written ? "" : written.error().text;
    co_await clock.wait_for(period);
  }
}

void write_last_metrics_file(const std::filesystem::path& path, const Clock& clock) {
  metrics::stopped();
  if (auto written = write_metrics(path, clock); !written) log_failure(path, written.error());
}

}  // namespace cairnvault
