// StorageInfo, BackupSize and ListBackup: the checks, the query and the reply, a failure's as
// failure_reply.h makes it.
#include "requests/storage_requests.h"

#include "backup_area/backup_area.h"
#include "requests/failure_reply.h"
#include "requests/storage_queries.h"
#include "runtime/tasks.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace ss = cairnshared::storage_server;
using cairnshared::failure;
using cairnshared::Result;
using cairnshared::success;

Result<OpenedPath> open_backup(const DiskGuard& guard, const cairnshared::RsyncAccess& access) {
  return open_in_backup_area(guard, {access.module, access.dir}, BackupArea::kDirectory);
}

}  // namespace

awaitable<ss::StorageInfo> handle_storage_info(const DiskGuard& guard, AsyncSemaphore& df_children) {
  auto turn = df_children.acquire(1);
  auto child = co_await std::move(turn);
  auto failed = [](const cairnshared::Error& error) {
    return ss::StorageInfo{failure<cairnshared::DiskSpace>(failure_reply(error, texts::kLogDiskInfoFailed))};
  };
  // df of an empty mount point would report the disk beneath it: the backup area must be the one it was.
  auto area = co_await run_blocking([&] { return BackupArea::open(guard); });
  if (!area) co_return failed(area.error());
  auto space = co_await utils::disk_space(guard.backup_dir());
  if (!space) co_return failed(space.error());
  co_return ss::StorageInfo{success(std::move(*space))};
}

awaitable<ss::BackupSize> handle_backup_size(const DiskGuard& guard, AsyncSemaphore& find_children,
                                             cairnshared::server_storage::BackupSize request) {
  // The turn is taken before the backup is opened: a request that waits holds no descriptor.
  auto turn = find_children.acquire(1);
  auto child = co_await std::move(turn);
  // Resolving may wait on the disk: on the blocking pool, like every status query.
  auto failed = [](const cairnshared::Error& error) {
    return ss::BackupSize{failure<std::int64_t>(failure_reply(error, texts::kLogCountFailed))};
  };
  auto backup = co_await run_blocking([&] { return open_backup(guard, request.access); });
  if (!backup) co_return failed(backup.error());

  auto size = co_await utils::fs_count_size(*backup, request.skip_hardlinks);
  if (!size) co_return failed(size.error());
  co_return ss::BackupSize{success(*size)};
}

utils::ListingEstimate estimate_list_backup(const DiskGuard& guard,
                                            const cairnshared::server_storage::ListBackup& request) {
  if (!check_no_nul({request.path})) return {};
  auto backup = open_backup(guard, request.access);
  if (!backup) return {};
  return utils::estimate_listing(*backup, request.path).value_or(utils::ListingEstimate{});
}

ss::ListBackup handle_list_backup(const DiskGuard& guard,
                                  const cairnshared::server_storage::ListBackup& request, ReplyGrowth* growth,
                                  std::size_t expected_entries) {
  using Listing = std::vector<cairnshared::FileTypes>;
  auto failed = [](const cairnshared::Error& error) {
    return ss::ListBackup{failure<Listing>(failure_reply(error, texts::kLogListFailed))};
  };
  if (auto clean = check_no_nul({request.path}); !clean) return failed(clean.error());
  // The listing checks the listed path only against the backup; the backup itself must lie in the backup
  // directory too, or a dir of "/etc" would list any directory of the machine.
  auto backup = open_backup(guard, request.access);
  if (!backup) return failed(backup.error());

  utils::ListingGrowth listing_growth{expected_entries, {}};
  if (growth) listing_growth.may_hold = [growth](std::size_t bytes) { return growth->allows(bytes); };
  auto listing = utils::list_directory(*backup, request.path, listing_growth);
  if (!listing) {
    // A listing stopped by its growth is dropped and made again: no failure of the request.
    if (growth && growth->refused()) return {};
    return failed(listing.error());
  }
  return ss::ListBackup{success(std::move(*listing))};
}

}  // namespace cairnvault
