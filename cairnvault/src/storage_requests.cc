// StorageInfo, BackupSize and ListBackup: the checks, the query, the log line of a failure and the reply.
#include "storage_requests.h"

#include "logging.h"
#include "utils.h"

namespace cairnvault {
namespace {

namespace ss = cairnshared::storage_server;
using cairnshared::failure;
using cairnshared::success;

}  // namespace

awaitable<ss::StorageInfo> handle_storage_info(const cairnshared::Config& config) {
  auto space = co_await utils::disk_space(config.backup_dir);
  if (!space) {
    logs::main().error("Unable to get disk info! error = {}", space.error().text);
    co_return ss::StorageInfo{failure<cairnshared::DiskSpace>(space.error().text)};
  }
  co_return ss::StorageInfo{success(std::move(*space))};
}

awaitable<ss::BackupSize> handle_backup_size(const cairnshared::Config& config,
                                             cairnshared::server_storage::BackupSize request) {
  const auto path = utils::get_backup_path(config.backup_dir, request.access.module, request.access.dir);
  auto inside = utils::is_directory_inside(config.backup_dir, path);
  if (!inside) {
    logs::main().error("Unable to count backup! error = {}", inside.error().text);
    co_return ss::BackupSize{failure<std::int64_t>(inside.error().text)};
  }
  if (!*inside) co_return ss::BackupSize{failure<std::int64_t>(utils::kNotInBackupDir)};

  auto size = co_await utils::fs_count_size(path, request.skip_hardlinks);
  if (!size) {
    logs::main().error("Unable to count backup! error = {}", size.error().text);
    co_return ss::BackupSize{failure<std::int64_t>(size.error().text)};
  }
  co_return ss::BackupSize{success(*size)};
}

awaitable<ss::ListBackup> handle_list_backup(const cairnshared::Config& config,
                                             cairnshared::server_storage::ListBackup request) {
  using Listing = std::vector<cairnshared::FileTypes>;
  const auto path = utils::get_backup_path(config.backup_dir, request.access.module, request.access.dir);
  // The listing checks the listed path only against the backup path; the backup path itself must lie in
  // the backup directory too, or a dir of "/etc" would list any directory of the machine.
  auto inside = utils::is_directory_inside(config.backup_dir, path);
  if (!inside) {
    logs::main().error("Unable to list backup! error = {}", inside.error().text);
    co_return ss::ListBackup{failure<Listing>(inside.error().text)};
  }
  if (!*inside) co_return ss::ListBackup{failure<Listing>(utils::kNotInBackupDir)};

  auto listing = utils::list_directory(path, request.path);
  if (!listing) {
    logs::main().error("Unable to list backup! error = {}", listing.error().text);
    co_return ss::ListBackup{failure<Listing>(listing.error().text)};
  }
  co_return ss::ListBackup{success(std::move(*listing))};
}

}  // namespace cairnvault
