#include "removal/removal_worker.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "backup_area/paths.h"
#include "backup_area/tree_removal.h"
#include "cairnshared/storage/db.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal/queue_health.h"
#include "removal/removal_request.h"
#include "runtime/tasks.h"
#include "texts.h"

namespace cairnvault {

namespace {

namespace db = cairnshared::storage;
using cairnshared::sqlite::Connection;

// The status line and the metrics show the queue's length, and when its oldest row was queued, as soon as
// they change, not only at the next pass.
void refresh_queue_length(Connection& connection) {
  if (auto rows = db::queue_length(connection)) metrics::queue_length(*rows);
  if (auto oldest = db::oldest_in_queue(connection)) {
    metrics::oldest_queued(oldest->empty() ? std::nullopt : std::optional(oldest->front().created_at));
  }
}

void drop_item(Connection& connection, const std::string& database_path, std::int64_t id,
               RemovalRetries& retries) {
  retries.forget(id);
  if (auto deleted = db::delete_from_queue(connection, id); !deleted) {
    logs::main().error(texts::kLogRowDeleteFailed, deleted.error().text);
    queue_health::note_error(database_path, deleted.error());
    return;
  }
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
cairnshared::Result<std::uint64_t> remove_backup_tree(const std::string& backup_dir,
                                                      const BackupLocation& location) {
  auto area = BackupArea::open(backup_dir);
  if (!area) return std::unexpected(area.error());
  auto entry = area->open_entry(location);
  if (!entry) return std::unexpected(entry.error());
  // Its failures name the entry by its path below backup_dir.
  return remove_tree(entry->parent.get(), entry->name,
                     fmt::format("{}", fmt::join(location.components, "/")));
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

// Checks the row's backup and removes its tree, then deletes the row; or keeps the row waiting, or drops it
// (see removal_pass). Gives back `connection` when the pass ends before a removal.
std::optional<Connection> remove_queued(Connection connection, const db::RemoveBackupQueueItem& item,
                                        const std::string& database_path, const std::string& backup_dir,
                                        RemovalRetries& retries, const Clock& clock) {
  auto target = find_removal_target(backup_dir, item.module, item.path);
  if (!target) {
    const cairnshared::Error& error = target.error();
    if (error.kind == cairnshared::ErrorKind::outside_backup_area) {
      logs::main().error(texts::kLogQueuedOutside);
    } else {
      logs::main().error(texts::kLogQueuedUnresolvable, error.text);
      if (error.kind == cairnshared::ErrorKind::os) {
        // There, but out of reach for now (no permission, a call the system refuses): not gone.
        keep_failed_item(item, utils::path_text(utils::get_backup_path(backup_dir, item.module, item.path)),
                         retries, clock);
        return connection;
      }
    }
    // A location that is refused as it stands will never be removed.
    drop_item(connection, database_path, item.id, retries);
    return connection;
  }
  if (!*target) {
    drop_item(connection, database_path, item.id, retries);
    return connection;
  }
  BackupLocation& location = **target;

  // A long removal holds no database connection.
  connection.close();
  const std::string shown = utils::path_text(location.shown);
  logs::main().info(texts::kLogRemoving, shown);
  auto removed = remove_backup_tree(backup_dir, location);
  if (!removed) {
    logs::main().error(texts::kLogDeleteFailed, removed.error().text);
    keep_failed_item(item, shown, retries, clock);
    return std::nullopt;
  }
  logs::main().info(texts::kLogRemoved, shown);
  metrics::removal_done();
  metrics::bytes_removed(*removed);

  auto after = db::get_database(database_path);
  if (!after) {
    // The row stays; the next pass finds the path gone and drops it.
    logs::main().error(texts::kLogDatabaseUnopenable, after.error().text);
    queue_health::note_error(database_path, after.error());
    return std::nullopt;
  }
  drop_item(*after, database_path, item.id, retries);
  return std::nullopt;
}

// The pass itself, on a gentle thread (runtime/tasks.h): it is background work, SQLite may wait out another
// process's lock, and the removal may take long.
std::optional<Connection> pass_on_this_thread(const std::string& database_path, const std::string& backup_dir,
                                              RemovalRetries& retries, const Clock& clock) {
  auto connection = db::get_database(database_path);
  if (!connection) {
    logs::main().error(texts::kLogDatabaseUnopenable, connection.error().text);
    queue_health::note_error(database_path, connection.error());
    return std::nullopt;
  }
  auto item = next_due_item(*connection, database_path, retries, clock);
  if (!item) return std::move(*connection);
  return remove_queued(std::move(*connection), *item, database_path, backup_dir, retries, clock);
}

}  // namespace

awaitable<std::optional<Connection>> removal_pass(const std::string& database_path,
                                                  const std::string& backup_dir, RemovalRetries& retries,
                                                  const Clock& clock) {
  auto passed = co_await run_gently([&] {
    return cairnshared::Result<std::optional<Connection>>(
        pass_on_this_thread(database_path, backup_dir, retries, clock));
  });
  metrics::removals_failing(retries.failing());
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
