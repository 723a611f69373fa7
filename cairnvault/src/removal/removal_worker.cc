#include "removal/removal_worker.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "backup_area/paths.h"
#include "backup_area/removal_area.h"
#include "backup_area/tree_removal.h"
#include "cairnshared/storage/db.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal/queue_health.h"
#include "removal/removal_entries.h"
#include "removal/removal_request.h"
#include "runtime/tasks.h"
#include "texts.h"

namespace cairnvault {

namespace {

namespace db = cairnshared::storage;
using cairnshared::sqlite::Connection;

// The status line and the metrics show the queue's length as soon as it changes, not only at the next pass.
void refresh_queue_length(Connection& connection) {
  if (auto rows = db::queue_length(connection)) metrics::queue_length(*rows);
}

// Deletes the row (and its removal area entry's record), saying why with the backup's path.
void drop_item(Connection& connection, const std::string& database_path,
               const db::RemoveBackupQueueItem& item, const std::string& shown, std::string_view why,
               RemovalRetries& retries) {
  retries.forget(item.id);
  if (auto deleted = removal_entries::forget(connection, item.id); !deleted) {
    logs::main().error(texts::kLogRowDeleteFailed, deleted.error().text);
    queue_health::note_error(database_path, deleted.error());
    return;
  }
  logs::main().warn(texts::kLogRowDropped, item.id, shown, why);
  refresh_queue_length(connection);
}

// The row stays queued, and waits before it is tried again: the backup is still on disk, and the server
// believes it gone.
void keep_failed_item(const db::RemoveBackupQueueItem& item, const std::string& shown,
                      RemovalRetries& retries, const Clock& clock) {
  const auto pause = retries.failed(item.id, clock.steady_now());
  metrics::removal_failed();
  logs::main().warn(texts::kLogRemovalRetried, shown,
                    std::chrono::duration_cast<std::chrono::seconds>(pause).count());
}

// The oldest of the rows read that is not waiting after a failure, or nullptr.
const db::RemoveBackupQueueItem* next_due(const std::vector<db::RemoveBackupQueueItem>& items,
                                          const RemovalRetries& retries, const Clock& clock) {
  const auto now = clock.steady_now();
  const auto found =
      std::find_if(items.begin(), items.end(), [&](const auto& item) { return retries.due(item.id, now); });
  return found == items.end() ? nullptr : &*found;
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
void removal_carried_out(const db::RemoveBackupQueueItem& item, const std::string& database_path,
                         const std::string& shown, std::uint64_t freed, RemovalRetries& retries) {
  logs::main().info(texts::kLogRemoved, shown);
  metrics::removal_done();
  metrics::bytes_removed(freed);
  auto after = removal_entries::open_queue(database_path);
  if (!after) {
    // The row stays; the next pass finds the backup gone and drops it.
    logs::main().error(texts::kLogDatabaseUnopenable, after.error().text);
    queue_health::note_error(database_path, after.error());
    return;
  }
  retries.forget(item.id);
  if (auto deleted = removal_entries::forget(*after, item.id); !deleted) {
    logs::main().error(texts::kLogRowDeleteFailed, deleted.error().text);
    queue_health::note_error(database_path, deleted.error());
    return;
  }
  refresh_queue_length(*after);
}

// The oldest queued row that may be tried now, read on `connection`; nullopt when there is none, or when
// the queue cannot be read (logged).
std::optional<db::RemoveBackupQueueItem> next_due_item(Connection& connection,
                                                       const std::string& database_path,
                                                       RemovalRetries& retries, const Clock& clock) {
  refresh_queue_length(connection);
  const std::int64_t asked = retries.rows_to_read();
  auto items = db::oldest_in_queue(connection, asked);
  if (!items) {
    logs::main().error(texts::kLogQueueReadFailed, items.error().text);
    queue_health::note_error(database_path, items.error());
    return std::nullopt;
  }
  queue_health::note_success(database_path);
  if (std::ssize(*items) < asked) {
    // The whole queue was read: a failed row that someone else deleted fails no more.
    std::vector<std::int64_t> ids;
    for (const auto& item : *items) ids.push_back(item.id);
    retries.keep_only(ids);
  }
  const db::RemoveBackupQueueItem* due = next_due(*items, retries, clock);
  if (due == nullptr) return std::nullopt;
  return *due;
}

// Frees the space of a backup that its acceptance moved into the removal area `entry`, then deletes the
// row; or keeps the row waiting, or drops it when the entry is gone. Gives back `connection` when the pass
// ends before a removal.
std::optional<Connection> free_entry(Connection connection, const db::RemoveBackupQueueItem& item,
                                     const std::string& entry, const std::string& database_path,
                                     const std::string& backup_dir, RemovalRetries& retries,
                                     const Clock& clock) {
  const std::string origin = utils::path_text(utils::get_backup_path(backup_dir, item.module, item.path));
  const std::string shown = fmt::format(
      texts::kBackupInArea, origin, utils::path_text(utils::fs::path(backup_dir) / kRemovalAreaName / entry));
  auto area = BackupArea::open(backup_dir);
  if (!area) {
    // Not the disk it was: nothing is touched until it is back (the watch says so).
    if (area.error().kind == cairnshared::ErrorKind::area_unavailable) return connection;
    logs::main().error(texts::kLogQueuedUnresolvable, area.error().text);
    keep_failed_item(item, shown, retries, clock);
    return connection;
  }
  auto removals = RemovalArea::open(area->fd(), false);
  auto opened = removals ? removals->open_entry(entry) : std::unexpected(removals.error());
  if (!opened) {
    if (opened.error().code == ENOENT) {
      drop_item(connection, database_path, item, shown, texts::kDroppedEntryGone, retries);
    } else {
      logs::main().error(texts::kLogQueuedUnresolvable, opened.error().text);
      keep_failed_item(item, shown, retries, clock);
    }
    return connection;
  }
  opened->reset();

  // A long removal holds no database connection.
  connection.close();
  logs::main().info(texts::kLogRemoving, shown);
  auto freed = removals->free(entry);
  if (!freed) {
    logs::main().error(texts::kLogDeleteFailed, freed.error().text);
    keep_failed_item(item, shown, retries, clock);
    return std::nullopt;
  }
  removal_carried_out(item, database_path, shown, *freed, retries);
  return std::nullopt;
}

// A row queued by an older version, whose backup is still at its path: checks it and removes its tree,
// then deletes the row; or keeps the row waiting, or drops it (see removal_pass). Gives back `connection`
// when the pass ends before a removal.
std::optional<Connection> remove_in_place(Connection connection, const db::RemoveBackupQueueItem& item,
                                          const std::string& database_path, const std::string& backup_dir,
                                          RemovalRetries& retries, const Clock& clock) {
  const std::string named = utils::path_text(utils::get_backup_path(backup_dir, item.module, item.path));
  auto area = BackupArea::open(backup_dir);
  auto target =
      area ? find_removal_target(*area, backup_dir, item.module, item.path) : std::unexpected(area.error());
  if (!target) {
    const cairnshared::Error& error = target.error();
    if (error.kind == cairnshared::ErrorKind::area_unavailable) return connection;
    if (error.kind == cairnshared::ErrorKind::outside_backup_area) {
      logs::main().error(texts::kLogQueuedOutside);
      drop_item(connection, database_path, item, named, texts::kDroppedOutside, retries);
      return connection;
    }
    logs::main().error(texts::kLogQueuedUnresolvable, error.text);
    if (error.kind == cairnshared::ErrorKind::os) {
      // There, but out of reach for now (no permission, a call the system refuses): not gone.
      keep_failed_item(item, named, retries, clock);
    } else {
      // A location that is refused as it stands will never be removed.
      drop_item(connection, database_path, item, named, error.text, retries);
    }
    return connection;
  }
  if (!*target) {
    drop_item(connection, database_path, item, named, texts::kDroppedNothingThere, retries);
    return connection;
  }
  BackupLocation& location = **target;

  // A long removal holds no database connection.
  connection.close();
  const std::string shown = utils::path_text(location.shown);
  logs::main().info(texts::kLogRemoving, shown);
  auto removed = remove_backup_tree(*area, location);
  if (!removed) {
    logs::main().error(texts::kLogDeleteFailed, removed.error().text);
    keep_failed_item(item, shown, retries, clock);
    return std::nullopt;
  }
  removal_carried_out(item, database_path, shown, *removed, retries);
  return std::nullopt;
}

// Takes the row's backup from the removal area, or from its path for a row of an older version.
std::optional<Connection> remove_queued(Connection connection, const db::RemoveBackupQueueItem& item,
                                        const std::string& database_path, const std::string& backup_dir,
                                        RemovalRetries& retries, const Clock& clock) {
  auto entry = removal_entries::entry_of(connection, item.id);
  if (!entry) {
    logs::main().error(texts::kLogQueueReadFailed, entry.error().text);
    queue_health::note_error(database_path, entry.error());
    return connection;
  }
  if (*entry) {
    return free_entry(std::move(connection), item, **entry, database_path, backup_dir, retries, clock);
  }
  return remove_in_place(std::move(connection), item, database_path, backup_dir, retries, clock);
}

// While backup_dir is not the file system it was, nothing is removed and no row is dropped or counted as
// failed: every queued row waits for the disk, and shows as failing. Gives the queue's length then.
std::optional<std::int64_t> rows_waiting_for_the_area(Connection& connection, const std::string& backup_dir) {
  auto area = BackupArea::open(backup_dir);
  if (area || area.error().kind != cairnshared::ErrorKind::area_unavailable) return std::nullopt;
  return db::queue_length(connection).value_or(0);
}

// The pass itself, on a gentle thread (runtime/tasks.h): it is background work, SQLite may wait out another
// process's lock, and the removal may take long. `all_failing` is set when the whole queue waits for the
// backup area.
std::optional<Connection> pass_on_this_thread(const std::string& database_path, const std::string& backup_dir,
                                              RemovalRetries& retries, const Clock& clock,
                                              std::optional<std::int64_t>& all_failing) {
  auto connection = removal_entries::open_queue(database_path);
  if (!connection) {
    logs::main().error(texts::kLogDatabaseUnopenable, connection.error().text);
    queue_health::note_error(database_path, connection.error());
    return std::nullopt;
  }
  all_failing = rows_waiting_for_the_area(*connection, backup_dir);
  if (all_failing) {
    refresh_queue_length(*connection);
    return std::move(*connection);
  }
  auto item = next_due_item(*connection, database_path, retries, clock);
  if (!item) return std::move(*connection);
  return remove_queued(std::move(*connection), *item, database_path, backup_dir, retries, clock);
}

}  // namespace

awaitable<std::optional<Connection>> removal_pass(const std::string& database_path,
                                                  const std::string& backup_dir, RemovalRetries& retries,
                                                  const Clock& clock) {
  std::optional<std::int64_t> all_failing;
  auto passed = co_await run_gently([&] {
    return cairnshared::Result<std::optional<Connection>>(
        pass_on_this_thread(database_path, backup_dir, retries, clock, all_failing));
  });
  metrics::removals_failing(all_failing ? static_cast<std::uint64_t>(*all_failing) : retries.failing());
  if (!passed) {
    logs::main().error(texts::kLogDeleteFailed, passed.error().text);
    co_return std::nullopt;
  }
  co_return std::move(*passed);
}

awaitable<void> removal_worker(std::string database_path, std::string backup_dir, Timings timings) {
  RemovalRetries retries(timings.removal_retry_first, timings.removal_retry_longest);
  for (;;) {
    std::optional<Connection> left_open =
        co_await removal_pass(database_path, backup_dir, retries, *timings.clock);
    co_await timings.clock->wait_for(timings.removal_pause);
  }
}

}  // namespace cairnvault
