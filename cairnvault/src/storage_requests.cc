// StorageInfo, BackupSize and ListBackup: the checks, the query, the log line of a failure and the reply.
#include "storage_requests.h"

#include "backup_area.h"
#include "logging/logging.h"
#include "runtime/tasks.h"
#include "storage_queries.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace ss = cairnshared::storage_server;
using cairnshared::failure;
using cairnshared::success;

}  // namespace

awaitable<ss::StorageInfo> handle_storage_info(const cairnshared::Config& config) {
  auto space = co_await utils::disk_space(config.backup_dir);
  if (!space) {
    logs::main().error(texts::kLogDiskInfoFailed, space.error().text);
    co_return ss::StorageInfo{failure<cairnshared::DiskSpace>(space.error().text)};
  }
  co_return ss::StorageInfo{success(std::move(*space))};
}

awaitable<ss::BackupSize> handle_backup_size(const cairnshared::Config& config,
                                             cairnshared::server_storage::BackupSize request) {
  // Resolving may wait on the disk: on the blocking pool, like every status query.
  auto open = [&config, &access = request.access] {
    return open_in_backup_area(config.backup_dir, {access.module, access.dir}, BackupArea::kDirectory);
  };
  auto backup = co_await run_blocking(std::move(open));
  if (!backup) {
    if (leads_outside(backup.error()))
      co_return ss::BackupSize{failure<std::int64_t>(texts::kNotInBackupDir)};
    logs::main().error(texts::kLogCountFailed, backup.error().text);
    co_return ss::BackupSize{failure<std::int64_t>(backup.error().text)};
  }

  auto size = co_await utils::fs_count_size(*backup, request.skip_hardlinks);
  if (!size) {
    logs::main().error(texts::kLogCountFailed, size.error().text);
    co_return ss::BackupSize{failure<std::int64_t>(size.error().text)};
  }
  co_return ss::BackupSize{success(*size)};
}

ss::ListBackup handle_list_backup(const cairnshared::Config& config,
                                  cairnshared::server_storage::ListBackup request) {
  using Listing = std::vector<cairnshared::FileTypes>;
  auto failed = [](const cairnshared::Error& error) {
    logs::main().error(texts::kLogListFailed, error.text);
    return ss::ListBackup{failure<Listing>(error.text)};
  };
  if (auto clean = check_no_nul({request.path}); !clean) return failed(clean.error());
  // The listing checks the listed path only against the backup; the backup itself must lie in the backup
  // directory too, or a dir of "/etc" would list any directory of the machine.
  auto backup = open_in_backup_area(config.backup_dir, {request.access.module, request.access.dir},
                                    BackupArea::kDirectory);
  if (!backup) {
    if (leads_outside(backup.error())) return ss::ListBackup{failure<Listing>(texts::kNotInBackupDir)};
    return failed(backup.error());
  }

  auto listing = utils::list_directory(*backup, request.path);
  if (!listing) return failed(listing.error());
  return ss::ListBackup{success(std::move(*listing))};
}

}  // namespace cairnvault
