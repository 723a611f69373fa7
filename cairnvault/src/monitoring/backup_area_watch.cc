/*
 * Checks the disks through the shared DiskGuard and turns each result into log lines, error
 * reports and metrics. A check refreshes the guard, opens the backup area, then opens each guarded
 * module beneath it, comparing what it finds with the state kept from the check before, so that
 * only changes are logged. That state has no lock: start-up makes the first check before the
 * periodic task is spawned, and the task awaits each check before it begins the next.
 */
#include "monitoring/backup_area_watch.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "cairnshared/utf8.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "reporting/error_reports.h"
#include "runtime/tasks.h"
#include "texts.h"

namespace cairnvault {
namespace {

metrics::FileSystemFigures figures_of(std::string module, int fd) {
  metrics::FileSystemFigures figures{.module = std::move(module)};
  struct statvfs status;
  const UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid() || ::fstatvfs(readable.get(), &status) != 0) return figures;
  // The block counts of statvfs are in units of f_frsize, not f_bsize. With 4096-byte units, 1000
  // blocks, 300 free and 250 available, used is 700 * 4096 = 2867200 and available 1024000; the 50
  // blocks between them are root's reserve.
  const std::uint64_t unit = status.f_frsize;
  figures.available = true;
  figures.size_bytes = status.f_blocks * unit;
  figures.used_bytes = (status.f_blocks - status.f_bfree) * unit;
  figures.available_bytes = status.f_bavail * unit;
  return figures;
}

}  // namespace

BackupAreaWatch::BackupAreaWatch(std::shared_ptr<DiskGuard> guard) : guard_(std::move(guard)) {}

bool BackupAreaWatch::check() {
  const DiskGuard::Refreshed refreshed = guard_->refresh();
  if (refreshed.backup_dir_marked) {
    logs::main().info(texts::kLogAreaMarked, guard_->backup_dir(), guard_->record());
  } else if (refreshed.backup_dir_recorded) {
    logs::main().info(texts::kLogAreaRecorded, guard_->backup_dir(), guard_->record());
  }
  for (const std::string& module : refreshed.modules_marked) {
    logs::main().info(texts::kLogModuleMarked, cairnshared::utf8::lossy(module), guard_->record());
  }
  if (refreshed.failed && refreshed.failed->text != record_failure_) {
    logs::main().error(texts::kLogDiskRecordFailed, guard_->record(), refreshed.failed->text);
  }
  // Cleared by a refresh that succeeds, so the same failure is logged again if it returns after a
  // recovery.
  record_failure_ = refreshed.failed ? std::optional(refreshed.failed->text) : std::nullopt;

  auto area = BackupArea::open(*guard_);
  const bool available = area.has_value();
  std::vector<metrics::FileSystemFigures> figures;
  figures.push_back(available ? figures_of("", area->fd()) : metrics::FileSystemFigures{});
  // An empty optional differs from both values, so the first check always enters here and sets the
  // metric; finding the area available then logs nothing.
  if (available_ != available) {
    const bool first = !available_.has_value();
    available_ = available;
    metrics::backup_area_available(available);
    if (!available) {
      logs::main().error(texts::kLogAreaUnavailable, area.error().text);
      error_reports::internal_error(texts::kAreaUnavailableReport, area.error().text);
    } else if (!first) {
      logs::main().info(texts::kLogAreaBack, guard_->backup_dir());
    }
  }
  // While backup_dir is away its modules are not tried: they keep their last known state and give
  // no figures.
  if (available) {
    for (const std::string& module : guard_->guarded_modules()) {
      auto opened = area->open_real({module}, BackupArea::kDirectory);
      figures.push_back(opened ? figures_of(module, opened->get())
                               : metrics::FileSystemFigures{.module = module});
      // A module seen for the first time counts as available until now, so one that is missing at
      // once is reported and one that is there is not.
      auto [known, added] = modules_available_.try_emplace(module, true);
      if (known->second == opened.has_value()) continue;
      known->second = opened.has_value();
      if (!opened) {
        logs::main().error(texts::kLogModuleUnavailable, opened.error().text);
        error_reports::internal_error(texts::kAreaUnavailableReport, opened.error().text);
      } else {
        logs::main().info(texts::kLogModuleBack, cairnshared::utf8::lossy(module));
      }
    }
  }
  metrics::file_systems(std::move(figures));
  return available;
}

awaitable<void> watch_backup_area(std::shared_ptr<BackupAreaWatch> watch, Timings timings) {
  for (;;) {
    co_await timings.clock->wait_for(timings.area_check_period);
    // Named first: g++ 12 would destroy a temporary that owns something (here the watch's handle) twice.
    auto checking = run_blocking([watch]() -> cairnshared::Result<bool> { return watch->check(); });
    (void)co_await std::move(checking);
  }
}

}  // namespace cairnvault
