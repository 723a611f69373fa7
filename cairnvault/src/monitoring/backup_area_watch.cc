#include "monitoring/backup_area_watch.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "backup_area/area_identity.h"
#include "backup_area/backup_area.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "reporting/error_reports.h"
#include "runtime/tasks.h"
#include "runtime/unique_fd.h"
#include "texts.h"

namespace cairnvault {

BackupAreaWatch::BackupAreaWatch(std::string backup_dir, std::string record,
                                 std::function<void()> on_available)
    : backup_dir_(std::move(backup_dir)),
      record_(std::move(record)),
      on_available_(std::move(on_available)) {}

void BackupAreaWatch::check() {
  if (!adopted_) {
    // The recorded id is what the area must carry, whatever is mounted now; without one, backup_dir is
    // taken as it is once it exists.
    if (auto recorded = area_identity::read_record(record_); recorded && *recorded) {
      area_identity::expect(**recorded);
      adopted_ = true;
    } else {
      area_identity::expect_adoption();
      const UniqueFd directory(::open(backup_dir_.c_str(), BackupArea::kDirectory | O_CLOEXEC));
      area_identity::Adopted found{};
      auto id = directory.valid() ? area_identity::adopt(directory.get(), backup_dir_, record_, &found)
                                  : cairnshared::Result<std::string>(std::unexpected(cairnshared::Error{}));
      if (id) {
        area_identity::expect(*id);
        adopted_ = true;
        if (found == area_identity::Adopted::made) {
          logs::main().info(texts::kLogAreaMarked, backup_dir_, record_);
        } else {
          logs::main().info(texts::kLogAreaRecorded, backup_dir_, record_);
        }
      }
    }
  }
  auto opened = BackupArea::open(backup_dir_);
  const bool available = opened.has_value();
  if (available_ == available) return;
  const bool first = !available_.has_value();
  available_ = available;
  metrics::backup_area_available(available);
  if (!available) {
    logs::main().error(texts::kLogAreaUnavailable, opened.error().text);
    error_reports::internal_error(fmt::format(texts::kAreaUnavailableReport, opened.error().text));
    return;
  }
  if (!first) logs::main().info(texts::kLogAreaBack, backup_dir_);
  if (on_available_) on_available_();
}

awaitable<void> watch_backup_area(std::shared_ptr<BackupAreaWatch> watch, Timings timings) {
  for (;;) {
    co_await timings.clock->wait_for(timings.area_check_period);
    // Named first: g++ 12 would destroy a temporary that owns something (here the watch's handle) twice.
    auto checking = run_blocking([watch]() -> cairnshared::Result<void> {
      watch->check();
      return {};
    });
    (void)co_await std::move(checking);
  }
}

}  // namespace cairnvault
