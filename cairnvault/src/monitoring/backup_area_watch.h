// The watch over backup_dir's identity (backup_area/area_identity.h): at start-up, and every
// Timings::area_check_period after it, it makes sure that backup_dir is the file system it was, and says so
// when that changes: one ERROR line and an error report when the area goes (a disk not mounted, backup_dir
// missing), one INFO line when it is back; the metrics and the status line show it meanwhile. Requests and
// the removal worker check the identity themselves each time they open the area; the watch only tells.
//
// It is also where the identity is first taken: at the first start (or once backup_dir exists, if it was
// missing then) a new marker is written and recorded beside the queue database.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/asio.h"
#include "timings.h"

namespace cairnvault {

class BackupAreaWatch {
 public:
  // `on_available` runs, on the checking thread, whenever the area is found available after it was not, and
  // at the first check that finds it available (the start-up's).
  BackupAreaWatch(std::string backup_dir, std::string record, std::function<void()> on_available);

  // One check; blocks on the disk.
  void check();

 private:
  std::string backup_dir_;
  std::string record_;
  std::function<void()> on_available_;
  bool adopted_ = false;
  std::optional<bool> available_;  // unknown before the first check
};

// Runs `watch->check()` on the blocking pool every period, for ever. The check under way holds the watch too:
// at the end of the process it may still run after every task has been dropped.
awaitable<void> watch_backup_area(std::shared_ptr<BackupAreaWatch> watch, Timings timings);

}  // namespace cairnvault
