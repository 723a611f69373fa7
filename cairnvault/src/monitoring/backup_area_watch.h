// The watch over the disks that hold the backups (backup_area/disk_guard.h): at start-up, and every
// Timings::area_check_period after it, it refreshes the guard (a first start's marker, modules newly
// mounted), makes sure that backup_dir and every guarded module are the file systems they were, and says so
// when that changes: one ERROR line and an error report when one goes (a disk not mounted, backup_dir
// missing), one INFO line when it is back; the metrics and the status line show it meanwhile, with every
// guarded file system's size and free space (statvfs: nothing is walked). Requests and the removal worker
// check the identities themselves each time they open the area; the watch only tells.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backup_area/disk_guard.h"
#include "runtime/asio.h"
#include "timings.h"

namespace cairnvault {

class BackupAreaWatch {
 public:
  explicit BackupAreaWatch(std::shared_ptr<DiskGuard> guard);

  // One check; blocks on the disk. Gives whether backup_dir is available.
  bool check();

 private:
  std::shared_ptr<DiskGuard> guard_;
  std::optional<bool> available_;                  // backup_dir's; unknown before the first check
  std::map<std::string, bool> modules_available_;  // the guarded modules'
  std::optional<std::string> record_failure_;      // the last failure to record the identities, said once
};

// Runs `watch->check()` on the blocking pool every period, for ever. The check under way holds the watch too:
// at the end of the process it may still run after every task has been dropped.
awaitable<void> watch_backup_area(std::shared_ptr<BackupAreaWatch> watch, Timings timings);

}  // namespace cairnvault
