// The queue's lock file, {state_dir}/cairnvault.lock, on the system disk: beside the database it would lie on
// the backup disk where that disk holds the database, and be another file while that disk is not mounted.
// Two locks on it, each an open-file-description lock on a byte of its own:
// - the daemon's, held for its whole life: one daemon per queue, so that two daemons started on one
//   configuration never both work off its removals (nor both log in);
// - the settling's, held while a removal is being restored, or what a step cut short is being settled
//   (removal_recovery.h), by the daemon or a queue command: one at a time, so that none settles a restore
//   that another is carrying out.
// A lock ends with the descriptor that holds it, also when its process is killed.
#pragma once

#include <string>

#include "cairnshared/error.h"
#include "cairnshared/storage/config.h"
#include "runtime/unique_fd.h"

namespace cairnvault {

// Where a queue lives: its database, and its lock file.
struct QueuePaths {
  std::string database;
  std::string lock;
  static QueuePaths of(const cairnshared::Config& config);
};

class QueueLock {
 public:
  // The daemon's lock, and its pid written into the file for whoever finds it held: refused at once, with
  // texts::kQueueLockHeld naming the holder, while another process holds it.
  static cairnshared::Result<QueueLock> for_daemon(const QueuePaths& queue);
  // The settling's lock, waiting for another holder to let it go.
  static cairnshared::Result<QueueLock> for_settling(const QueuePaths& queue);
  // Whether a daemon holds its lock now.
  static cairnshared::Result<bool> daemon_runs(const QueuePaths& queue);

 private:
  explicit QueueLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace cairnvault
