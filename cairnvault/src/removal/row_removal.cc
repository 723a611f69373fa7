#include "removal/row_removal.h"

#include <cerrno>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "backup_area/paths.h"
#include "backup_area/removal_area.h"
#include "backup_area/tree_removal.h"
#include "cairnshared/storage/db.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal/node_tables.h"
#include "removal/queue_health.h"
#include "removal/removal_entries.h"
#include "removal/removal_failures.h"
#include "removal/removal_request.h"
#include "runtime/stop_request.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace db = cairnshared::storage;
using cairnshared::sqlite::Connection;
using Item = db::RemoveBackupQueueItem;

// Deletes the row (and what the node keeps about it), saying why with the backup's path.
void drop_item(const PassContext& pass, Connection& connection, const Item& item, const std::string& shown,
               std::string_view why) {
  pass.retries.forget(item.id);
  if (auto deleted = removal_entries::forget(connection, item.id); !deleted) {
    logs::main().error(texts::kLogRowDeleteFailed, deleted.error().text);
    queue_health::note_error(pass.work.database_path, deleted.error());
    return;
  }
  logs::main().warn(texts::kLogRowDropped, item.id, shown, why);
  refresh_queue_length(connection);
}

// The row stays queued, and waits before it is tried again: the backup is still on disk, and the server
// believes it gone. What failed is kept with the row for the queue's listing, on `connection` or, when the
// pass has closed its own, on one of its own.
void keep_failed_item(const PassContext& pass, Connection* connection, const Item& item,
                      const std::string& shown, const std::string& why) {
  const auto pause = pass.retries.failed(item.id, pass.clock.steady_now());
  metrics::removal_failed();
  logs::main().warn(texts::kLogRemovalRetried, shown,
                    std::chrono::duration_cast<std::chrono::seconds>(pause).count());
  std::optional<Connection> own;
  if (connection == nullptr) {
    auto opened = open_queue(pass.work.database_path);
    if (!opened) return;
    own = std::move(*opened);
    connection = &*own;
  }
  (void)removal_failures::record(*connection, item.id, why, pass.clock.wall_seconds());
}

// A removal that did not finish: failed, and waiting before it is tried again; or cut short because the
// daemon is stopping, which is no failure: the row stays queued, and the next start takes it up at once.
void removal_unfinished(const PassContext& pass, const Item& item, const std::string& shown,
                        const cairnshared::Error& error) {
  if (stop_requested()) {
    logs::main().info(texts::kLogRemovalStoppedAt, shown, error.text);
    return;
  }
  logs::main().error(texts::kLogDeleteFailed, error.text);
  keep_failed_item(pass, nullptr, item, shown, error.text);
}

// Resolved again at removal time, then removed by descriptors from the parent's: a swap anywhere above or
// inside can only ever remove what lies beneath the module.
cairnshared::Result<std::uint64_t> remove_backup_tree(const BackupArea& area,
                                                      const BackupLocation& location) {
  auto entry = area.open_entry(location);
  if (!entry) return std::unexpected(entry.error());
  // Its failures name the entry by its path below backup_dir.
  return remove_tree(entry->parent.get(), entry->name,
                     fmt::format("{}", fmt::join(location.components, "/")));
}

// A removal carried out: said, counted, and its row deleted on a connection of its own (the pass's was
// closed for the removal).
void removal_carried_out(const PassContext& pass, const Item& item, const std::string& shown,
                         std::uint64_t freed) {
  logs::main().info(texts::kLogRemoved, shown);
  metrics::removal_done(pass.clock.wall_now());
  metrics::bytes_removed(freed);
  auto after = open_queue(pass.work.database_path);
  if (!after) {
    // The row stays; the next pass finds the backup gone and drops it.
    logs::main().error(texts::kLogDatabaseUnopenable, after.error().text);
    queue_health::note_error(pass.work.database_path, after.error());
    return;
  }
  pass.retries.forget(item.id);
  if (auto deleted = removal_entries::forget(*after, item.id); !deleted) {
    logs::main().error(texts::kLogRowDeleteFailed, deleted.error().text);
    queue_health::note_error(pass.work.database_path, deleted.error());
    return;
  }
  refresh_queue_length(*after);
}

// Frees the space of a backup that its acceptance moved into the removal area `entry`, then deletes the row;
// or keeps the row waiting, or drops it when the entry is gone.
std::optional<Connection> free_entry(const PassContext& pass, Connection connection, const Item& item,
                                     const std::string& entry) {
  const std::string& backup_dir = pass.work.backup_dir;
  const std::string origin = utils::path_text(utils::get_backup_path(backup_dir, item.module, item.path));
  const std::string shown = fmt::format(
      texts::kBackupInArea, origin, utils::path_text(utils::fs::path(backup_dir) / kRemovalAreaName / entry));
  auto area = BackupArea::open(backup_dir);
  if (!area) {
    // Not the disk it was: nothing is touched until it is back (the watch says so).
    if (area.error().kind == cairnshared::ErrorKind::area_unavailable) return connection;
    logs::main().error(texts::kLogQueuedUnresolvable, area.error().text);
    keep_failed_item(pass, &connection, item, shown, area.error().text);
    return connection;
  }
  auto removals = RemovalArea::open(area->fd(), false);
  auto opened = removals ? removals->open_entry(entry) : std::unexpected(removals.error());
  if (!opened) {
    if (opened.error().code == ENOENT) {
      drop_item(pass, connection, item, shown, texts::kDroppedEntryGone);
    } else {
      logs::main().error(texts::kLogQueuedUnresolvable, opened.error().text);
      keep_failed_item(pass, &connection, item, shown, opened.error().text);
    }
    return connection;
  }
  opened->reset();
  // From here on the backup cannot be restored; an operator's hold that came meanwhile stops it here.
  auto claimed = removal_entries::claim(connection, item.id, pass.clock.wall_seconds());
  if (!claimed) {
    logs::main().error(texts::kLogQueueReadFailed, claimed.error().text);
    queue_health::note_error(pass.work.database_path, claimed.error());
  }
  if (!claimed || !*claimed) return connection;
  if (pass.work.grace.count() > 0) logs::main().info(texts::kLogGraceOver, origin, item.id);

  // A long removal holds no database connection.
  connection.close();
  logs::main().info(texts::kLogRemoving, shown);
  auto freed = removals->free(entry);
  if (!freed) {
    removal_unfinished(pass, item, shown, freed.error());
    return std::nullopt;
  }
  removal_carried_out(pass, item, shown, *freed);
  return std::nullopt;
}

// A row queued by an older version, whose backup is still at its path: checks it and removes its tree, then
// deletes the row; or keeps the row waiting, or drops it.
std::optional<Connection> remove_in_place(const PassContext& pass, Connection connection, const Item& item) {
  const std::string& backup_dir = pass.work.backup_dir;
  const std::string named = utils::path_text(utils::get_backup_path(backup_dir, item.module, item.path));
  auto area = BackupArea::open(backup_dir);
  auto target =
      area ? find_removal_target(*area, backup_dir, item.module, item.path) : std::unexpected(area.error());
  if (!target) {
    const cairnshared::Error& error = target.error();
    if (error.kind == cairnshared::ErrorKind::area_unavailable) return connection;
    if (error.kind == cairnshared::ErrorKind::outside_backup_area) {
      logs::main().error(texts::kLogQueuedOutside);
      drop_item(pass, connection, item, named, texts::kDroppedOutside);
      return connection;
    }
    logs::main().error(texts::kLogQueuedUnresolvable, error.text);
    if (error.kind == cairnshared::ErrorKind::os) {
      // There, but out of reach for now (no permission, a call the system refuses): not gone.
      keep_failed_item(pass, &connection, item, named, error.text);
    } else {
      // A location that is refused as it stands will never be removed.
      drop_item(pass, connection, item, named, error.text);
    }
    return connection;
  }
  if (!*target) {
    drop_item(pass, connection, item, named, texts::kDroppedNothingThere);
    return connection;
  }
  BackupLocation& location = **target;

  // A long removal holds no database connection.
  connection.close();
  const std::string shown = utils::path_text(location.shown);
  logs::main().info(texts::kLogRemoving, shown);
  auto removed = remove_backup_tree(*area, location);
  if (!removed) {
    removal_unfinished(pass, item, shown, removed.error());
    return std::nullopt;
  }
  removal_carried_out(pass, item, shown, *removed);
  return std::nullopt;
}

}  // namespace

void refresh_queue_length(Connection& connection) {
  if (auto rows = db::queue_length(connection)) metrics::queue_length(*rows);
  if (auto oldest = db::oldest_in_queue(connection)) {
    metrics::oldest_queued(oldest->empty() ? std::nullopt : std::optional(oldest->front().created_at));
  }
}

std::optional<Connection> remove_row(const PassContext& pass, Connection connection, const Item& item) {
  auto entry = removal_entries::entry_of(connection, item.id);
  if (!entry) {
    logs::main().error(texts::kLogQueueReadFailed, entry.error().text);
    queue_health::note_error(pass.work.database_path, entry.error());
    return connection;
  }
  if (*entry) return free_entry(pass, std::move(connection), item, **entry);
  return remove_in_place(pass, std::move(connection), item);
}

}  // namespace cairnvault
