#include "removal/removal_measurement.h"

#include <fcntl.h>

#include <cerrno>

#include "backup_area/backup_area.h"
#include "backup_area/removal_place.h"
#include "removal/queue_figures.h"
#include "requests/storage_queries.h"
#include "runtime/tasks.h"

namespace cairnvault {
namespace {

using cairnshared::Result;

// What to measure: the backup waiting at the removal's place, opened; nullopt when it cannot be measured
// now (its guarded disk is not mounted): it is measured later. Anything else that fails measures 0.
Result<std::optional<OpenedPath>> open_to_measure(const RemovalWork& work, const ledger::Removal& removal) {
  auto area = BackupArea::open(*work.guard);
  if (!area) return std::optional<OpenedPath>();
  auto directory = open_waiting_directory(*area, *removal.place);
  if (!directory) {
    if (directory.error().kind == cairnshared::ErrorKind::area_unavailable)
      return std::optional<OpenedPath>();
    return std::unexpected(directory.error());
  }
  // A backup that is a link frees nothing worth telling.
  UniqueFd backup(::openat(directory->get(), removal.place->hidden.c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!backup.valid()) return std::unexpected(cairnshared::os_error(errno));
  return std::optional<OpenedPath>(OpenedPath{std::move(backup), waiting_path(*removal.place)});
}

}  // namespace

awaitable<void> removal_measurer(RemovalWork work, Timings timings) {
  for (;;) {
    // Nothing is looked at while the backup area is away, and a queue that is not there is not made.
    auto next = co_await run_gently([&]() -> Result<std::optional<ledger::Removal>> {
      if (auto area = BackupArea::open(*work.guard); !area) return std::unexpected(area.error());
      auto connection = ledger::open(work.queue.database, *timings.clock, true);
      if (!connection) return std::unexpected(connection.error());
      return ledger::unmeasured(*connection);
    });
    if (!next || !*next) {
      co_await timings.clock->wait_for(timings.removal_pause);
      continue;
    }
    const ledger::Removal& removal = **next;
    auto opened = co_await run_gently([&] { return open_to_measure(work, removal); });
    if (opened && !*opened) {
      co_await timings.clock->wait_for(timings.removal_pause);
      continue;
    }
    std::int64_t bytes = 0;
    if (opened) {
      auto counted = co_await utils::fs_count_size(**opened, true);
      bytes = counted.value_or(0);
    }
    (void)co_await run_gently([&]() -> Result<void> {
      auto connection = ledger::open(work.queue.database, *timings.clock, true);
      if (!connection) return std::unexpected(connection.error());
      if (auto recorded = ledger::set_size(*connection, removal.id, bytes); !recorded) return recorded;
      refresh_queue_figures(*connection);
      return {};
    });
  }
}

}  // namespace cairnvault
