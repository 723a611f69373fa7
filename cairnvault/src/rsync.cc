#include "rsync.h"

namespace cairnvault {

RsyncManager::RsyncManager(const cairnshared::Config& config)
    : modules_dir_(config.rsync.modules_dir),
      secrets_dir_(config.rsync.secrets_dir),
      backup_dir_(config.backup_dir) {}

}  // namespace cairnvault
