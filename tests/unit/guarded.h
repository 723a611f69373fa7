// A guard over a backup_dir with nothing recorded, as at a first start before the watch has marked the
// disks: it checks nothing, for the tests of what lies below backup_dir.
#pragma once

#include <memory>
#include <string>

#include "backup_area/disk_guard.h"

namespace cairnvault {

inline std::shared_ptr<DiskGuard> unguarded(const std::string& backup_dir) {
  cairnshared::Config config;
  config.backup_dir = backup_dir;
  config.state_dir = "/nonexistent/cairnvault-state";
  config.database_path = "/nonexistent/cairnvault-state/db.sqlite3";
  return std::make_shared<DiskGuard>(config);
}

}  // namespace cairnvault
