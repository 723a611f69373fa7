// The removal worker: one queued backup per pass, a pause after every pass, for as long as the process runs.
// All it knows about pending work is in the queue table, read afresh each pass, so a removal accepted before
// a crash is carried out after the restart.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cairnshared/storage/db.h"
#include "logging.h"
#include "node_metrics.h"
#include "removal.h"
#include "runtime.h"
#include "utils.h"

namespace cairnvault {

namespace {

namespace fs = std::filesystem;
namespace db = cairnshared::storage;
using cairnshared::os_error;
using cairnshared::sqlite::Connection;

// Removes the directory tree at `path` without ever following a link: links inside the tree are removed as
// links (remove_all opens every directory relative to its parent with O_NOFOLLOW), and a `path` that is
// itself a link loses only the link. Anything else at `path` is refused the way removing a directory tree
// at it fails ("Not a directory"), where remove_all would delete it.
cairnshared::Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  if (status.type() != fs::file_type::directory && status.type() != fs::file_type::symlink) {
    return std::unexpected(os_error(ENOTDIR));
  }
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

void drop_item(Connection& connection, std::int64_t id) {
  if (auto deleted = db::delete_from_queue(connection, id); !deleted) {
    logs::main().error("Unable to remove item from database! error = {}", deleted.error().text);
  }
}

}  // namespace

awaitable<std::optional<Connection>> removal_pass(const std::string& database_path,
                                                  const std::string& backup_dir) {
  auto connection = db::get_database(database_path);
  if (!connection) {
    logs::main().error("Unable to open database! error = {}", connection.error().text);
    co_return std::nullopt;
  }
  if (auto rows = db::queue_length(*connection)) metrics::queue_length(*rows);
  auto items = db::oldest_in_queue(*connection);
  if (!items) {
    logs::main().error("Unable to get item from database! error = {}", items.error().text);
    co_return std::move(*connection);
  }
  if (items->empty()) co_return std::move(*connection);
  const db::RemoveBackupQueueItem& item = items->front();

  const fs::path backup_path = utils::get_backup_path(backup_dir, item.module, item.path);
  if (!utils::exists(backup_path)) {
    drop_item(*connection, item.id);
    co_return std::move(*connection);
  }
  auto inside = utils::is_strictly_inside(backup_dir, backup_path);
  if (!inside || !*inside) {
    if (!inside) {
      logs::main().error("is_directory_inside error = {}!", inside.error().text);
    } else {
      logs::main().error("Backup path is not inside backup dir!");
    }
    drop_item(*connection, item.id);
    co_return std::move(*connection);
  }

  // A long removal holds no database connection.
  connection->close();
  const std::string shown = utils::path_text(backup_path);
  logs::main().info("Removing backup at {}", shown);
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [backup_path] { return remove_tree(backup_path); };
  auto removed = co_await run_gently(std::move(job));
  if (!removed) {
    logs::main().error("Unable to delete backup! error = {}", removed.error().text);
    metrics::removal_failed();
    co_return std::nullopt;
  }
  logs::main().info("Removed backup at {}", shown);
  metrics::removal_done();

  auto after = db::get_database(database_path);
  if (!after) {
    // The row stays; the next pass finds the path gone and drops it.
    logs::main().error("Unable to open database! error = {}", after.error().text);
    co_return std::nullopt;
  }
  drop_item(*after, item.id);
  co_return std::nullopt;
}

awaitable<void> removal_worker(std::string database_path, std::string backup_dir,
                               std::chrono::steady_clock::duration pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<Connection> left_open = co_await removal_pass(database_path, backup_dir);
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace cairnvault
