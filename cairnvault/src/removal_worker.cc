#include "removal_worker.h"

#include <fmt/format.h>

#include "backup_area.h"
#include "cairnshared/storage/db.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal.h"
#include "runtime/tasks.h"
#include "texts.h"
#include "tree_removal.h"
#include "utils.h"

namespace cairnvault {

namespace {

namespace db = cairnshared::storage;
using cairnshared::sqlite::Connection;

void drop_item(Connection& connection, std::int64_t id) {
  if (auto deleted = db::delete_from_queue(connection, id); !deleted) {
    logs::main().error(texts::kLogRowDeleteFailed, deleted.error().text);
  }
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

// The pass itself, on a gentle thread (runtime/tasks.h): it is background work, SQLite may wait out another
// process's lock, and the removal may take long.
std::optional<Connection> pass_on_this_thread(const std::string& database_path,
                                              const std::string& backup_dir) {
  auto connection = db::get_database(database_path);
  if (!connection) {
    logs::main().error(texts::kLogDatabaseUnopenable, connection.error().text);
    return std::nullopt;
  }
  if (auto rows = db::queue_length(*connection)) metrics::queue_length(*rows);
  auto items = db::oldest_in_queue(*connection);
  if (!items) {
    logs::main().error(texts::kLogQueueReadFailed, items.error().text);
    return std::move(*connection);
  }
  if (items->empty()) return std::move(*connection);
  const db::RemoveBackupQueueItem& item = items->front();

  auto target = find_removal_target(backup_dir, item.module, item.path);
  if (!target || !*target) {
    if (!target && leads_outside(target.error())) {
      logs::main().error(texts::kLogQueuedOutside);
    } else if (!target) {
      logs::main().error(texts::kLogQueuedUnresolvable, target.error().text);
    }
    drop_item(*connection, item.id);
    return std::move(*connection);
  }
  BackupLocation& location = **target;

  // A long removal holds no database connection.
  connection->close();
  const std::string shown = utils::path_text(location.shown);
  logs::main().info(texts::kLogRemoving, shown);
  auto removed = remove_backup_tree(backup_dir, location);
  if (!removed) {
    logs::main().error(texts::kLogDeleteFailed, removed.error().text);
    metrics::removal_failed();
    return std::nullopt;
  }
  logs::main().info(texts::kLogRemoved, shown);
  metrics::removal_done();
  metrics::bytes_removed(*removed);

  auto after = db::get_database(database_path);
  if (!after) {
    // The row stays; the next pass finds the path gone and drops it.
    logs::main().error(texts::kLogDatabaseUnopenable, after.error().text);
    return std::nullopt;
  }
  drop_item(*after, item.id);
  return std::nullopt;
}

}  // namespace

awaitable<std::optional<Connection>> removal_pass(const std::string& database_path,
                                                  const std::string& backup_dir) {
  auto pass = [&database_path, &backup_dir] {
    return cairnshared::Result<std::optional<Connection>>(pass_on_this_thread(database_path, backup_dir));
  };
  auto passed = co_await run_gently(std::move(pass));
  if (!passed) {
    logs::main().error(texts::kLogDeleteFailed, passed.error().text);
    co_return std::nullopt;
  }
  co_return std::move(*passed);
}

awaitable<void> removal_worker(std::string database_path, std::string backup_dir, Timings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<Connection> left_open = co_await removal_pass(database_path, backup_dir);
    timer.expires_after(timings.removal_pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace cairnvault
