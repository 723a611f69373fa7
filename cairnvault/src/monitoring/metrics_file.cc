/*
 * Renders a snapshot of the metrics and replaces the file with it, periodically from a coroutine
 * and once more at the end of the process. Both ways share one writing function.
 */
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
#include "runtime/file_io.h"
#include "runtime/tasks.h"
#include "texts.h"

namespace cairnvault {
namespace {

// Readable by everyone whatever the umask: the collector runs as another user.
cairnshared::Result<void> write_metrics(const std::filesystem::path& path, const Clock& clock) {
  return replace_file(path, metrics_text(metrics::snapshot(), clock.wall_now()), {0644, true});
}

void log_failure(const std::filesystem::path& path, const cairnshared::Error& error) {
  logs::main().error(texts::kLogMetricsWriteFailed, utils::path_text(path), error.text);
}

}  // namespace

awaitable<void> metrics_file_writer(std::filesystem::path path, std::chrono::seconds period,
                                    const Clock& clock) {
  std::string last_failure;
  for (;;) {
    // The lambda borrows the coroutine's own path, which stays alive because the job is awaited
    // here; the clock must outlive the task.
    auto written = co_await run_blocking([&] { return write_metrics(path, clock); });
    if (!written && written.error().text != last_failure) log_failure(path, written.error());
    // Success clears the text, so a failure that comes back later is logged again.
    last_failure = written ? "" : written.error().text;
    co_await clock.wait_for(period);
  }
}

void write_last_metrics_file(const std::filesystem::path& path, const Clock& clock) {
  // Must come before the writing, which takes its own snapshot: otherwise the last file would
  // still say cairnvault_up 1.
  metrics::stopped();
  if (auto written = write_metrics(path, clock); !written) log_failure(path, written.error());
}

}  // namespace cairnvault
