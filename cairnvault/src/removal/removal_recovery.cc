#include "removal/removal_recovery.h"

#include <mutex>
#include <unordered_map>

#include "backup_area/paths.h"
#include "logging/logging.h"
#include "removal/node_tables.h"
#include "removal/removal_entries.h"
#include "removal/removal_request.h"
#include "texts.h"

namespace cairnvault {
namespace {

// Where the entry's backup came from, for people; the entry's own path when its origin cannot be read.
std::string origin_text(std::string_view backup_dir, const cairnshared::Result<EntryOrigin>& origin,
                        const std::string& entry_path) {
  if (!origin) return entry_path;
  return utils::path_text(utils::get_backup_path(backup_dir, origin->module, origin->dir));
}

// One entry without a queued row.
void settle_entry(const BackupArea& area, const RemovalArea& removals, const std::string& backup_dir,
                  const std::string& entry) {
  const std::string entry_path = utils::path_text(utils::fs::path(backup_dir) / kRemovalAreaName / entry);
  auto opened = removals.open_entry(entry);
  if (!opened) {
    logs::main().error(texts::kLogKeptInArea, entry_path, entry_path, opened.error().text);
    return;
  }
  auto held = RemovalArea::holds_backup(opened->get());
  if (held && !*held) {
    // Made, but nothing was moved into it.
    (void)removals.free(entry);
    return;
  }
  auto origin = RemovalArea::origin(opened->get());
  const std::string shown = origin_text(backup_dir, origin, entry_path);
  cairnshared::Result<void> back = held ? cairnshared::Result<void>{} : std::unexpected(held.error());
  if (back && !origin) back = std::unexpected(origin.error());
  if (back) back = put_back(area, backup_dir, opened->get(), *origin);
  if (!back) {
    logs::main().error(texts::kLogKeptInArea, shown, entry_path, back.error().text);
    return;
  }
  logs::main().info(texts::kLogPutBack, shown, entry_path);
  (void)removals.free(entry);
}

}  // namespace

cairnshared::Result<void> put_back(const BackupArea& area, std::string_view backup_dir, int entry,
                                   const EntryOrigin& origin) {
  auto location = locate(backup_dir, {origin.module, origin.dir});
  if (!location) return std::unexpected(location.error());
  auto target = area.open_entry(*location);
  if (!target) return std::unexpected(target.error());
  return RemovalArea::move_out(entry, target->parent.get(), target->name);
}

void recover_removal_area(const std::string& backup_dir, const std::string& database_path) {
  const std::lock_guard no_acceptance(acceptance_lock());
  auto area = BackupArea::open(backup_dir);
  if (!area) return;
  auto removals = RemovalArea::open(area->fd(), false);
  if (!removals) return;  // no area yet: nothing to settle
  auto entries = removals->entries();
  if (!entries || entries->empty()) return;

  auto connection = open_queue(database_path);
  if (!connection) {
    logs::main().error(texts::kLogDatabaseUnopenable, connection.error().text);
    return;
  }
  auto recorded = removal_entries::all(*connection);
  if (!recorded) {
    logs::main().error(texts::kLogQueueReadFailed, recorded.error().text);
    return;
  }
  std::unordered_map<std::string, bool> queued;
  for (const auto& known : *recorded) queued[known.entry] = known.queued;
  connection->close();

  for (const std::string& entry : *entries) {
    if (auto found = queued.find(entry); found != queued.end() && found->second) continue;
    settle_entry(*area, *removals, backup_dir, entry);
  }
}

}  // namespace cairnvault
