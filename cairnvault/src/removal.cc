// The RemoveBackup request: checks the backup and queues it for the removal worker; the reply goes out at
// once, long before the backup is gone.
#include "removal.h"

#include <chrono>

#include "cairnshared/storage/db.h"
#include "logging.h"
#include "node_metrics.h"
#include "utils.h"

namespace cairnvault {

namespace {

using Reply = cairnshared::storage_server::RemoveBackup;

Reply answer_error(std::string text) {
  return Reply{cairnshared::failure<std::int32_t>(std::move(text))};
}

// The sign is tested before the conversion because duration_cast rounds toward zero: half a second
// before the epoch would otherwise pass as 0.
cairnshared::Result<std::int64_t> seconds_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return cairnshared::fail("the system clock stands before the Unix epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

}  // namespace

// Each check answers and returns at its first failure, so a row is inserted only for an existing
// path strictly inside the backup directory, and the database is not opened before that is
// settled.
awaitable<Reply> handle_remove_backup(const cairnshared::Config& config,
                                      cairnshared::server_storage::RemoveBackup request) {
  const auto backup_path =
      utils::get_backup_path(config.backup_dir, request.access.module, request.access.dir);
  // Comes before the containment check, so a path that does not exist gets the success answer
  // wherever it points.
  if (!utils::exists(backup_path)) {
    // Nothing to remove is what the server wants: it is told the removal was accepted.
    logs::main().warn("RemoveBackup: Backup path doesnt exists!");
    co_return Reply{cairnshared::success<std::int32_t>(0)};
  }
  // Two layers: an error means the question could not be answered and is logged; a plain false
  // means the path lies outside, or is the backup directory itself, and is only answered.
  auto inside = utils::is_strictly_inside(config.backup_dir, backup_path);
  if (!inside) {
    logs::main().error("Unable to delete backup! error = {}", inside.error().text);
    co_return answer_error(inside.error().text);
  }
  if (!*inside) co_return answer_error("Directory is not in the backup dir!");

  auto database = cairnshared::storage::get_database(config.database_path);
  if (!database) {
    logs::main().error("Unable get database for remove queue! error = {}", database.error().text);
    co_return answer_error(database.error().text);
  }
  auto now = seconds_since_epoch();
  if (!now) {
    logs::main().error("Unable get current timestamp! error = {}", now.error().text);
    co_return answer_error(now.error().text);
  }
  // Takes the directory first and the module second, both moved out of the request, which must not
  // be read for them afterwards.
  auto inserted = cairnshared::storage::insert_to_queue(*database, std::move(request.access.dir),
                                                        std::move(request.access.module), *now);
  if (!inserted) {
    logs::main().error("Unable get insert to queue! error = {}", inserted.error().text);
    co_return answer_error(inserted.error().text);
  }
  // Reached only after a successful insert, so the early success for a missing backup is not
  // counted.
  metrics::removal_queued();
  co_return Reply{cairnshared::success<std::int32_t>(0)};
}

}  // namespace cairnvault
