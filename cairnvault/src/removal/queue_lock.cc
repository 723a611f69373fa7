/*
 * Builds two independent locks from byte ranges of one file. Each function that locks or probes
 * opens the file anew, and these locks belong to the open file description, so two holders of the
 * same lock exclude each other even within one process. The descriptor moves into the QueueLock:
 * destroying that object, or returning early with an error, lets the lock go.
 */
#include "removal/queue_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "runtime/file_io.h"
#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::Result;

// The locks are advisory ranges, so the pid text may occupy these bytes, and an empty file can be
// locked too.
constexpr off_t kDaemonByte = 0;
constexpr off_t kSettlingByte = 1;

Result<UniqueFd> open_lock_file(const QueuePaths& queue) {
  // There is no O_TRUNC because a caller about to be refused would wipe the holder's pid.
  UniqueFd fd(::open(queue.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(cairnshared::os_error(errno));
  return fd;
}

struct flock byte_lock(short type, off_t byte) {
  // Zeroed first because the F_OFD commands require l_pid to be 0.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

}  // namespace

QueuePaths QueuePaths::of(const cairnshared::Config& config) {
  return {config.database_path, (std::filesystem::path(config.state_dir) / "cairnvault.lock").native()};
}

Result<QueueLock> QueueLock::for_daemon(const QueuePaths& queue) {
  auto fd = open_lock_file(queue);
  if (!fd) return std::unexpected(fd.error());
  struct flock lock = byte_lock(F_WRLCK, kDaemonByte);
  if (::fcntl(fd->get(), F_OFD_SETLK, &lock) != 0) {
    if (errno != EAGAIN && errno != EACCES) return std::unexpected(cairnshared::os_error(errno));
    std::string holder = read_all(fd->get(), 64).value_or("");
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
    return cairnshared::fail(
        fmt::format(texts::kQueueLockHeld, holder.empty() ? "?" : holder, queue.database, queue.lock));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Done only with the lock held. Without the truncation, "99" and its newline written over
  // "12345" would leave "45" on a second line.
  if (::ftruncate(fd->get(), 0) != 0 || ::pwrite(fd->get(), pid.data(), pid.size(), 0) < 0) {
    return std::unexpected(cairnshared::os_error(errno));
  }
  return QueueLock(std::move(*fd));
}

Result<QueueLock> QueueLock::for_settling(const QueuePaths& queue) {
  auto fd = open_lock_file(queue);
  if (!fd) return std::unexpected(fd.error());
  struct flock lock = byte_lock(F_WRLCK, kSettlingByte);
  while (::fcntl(fd->get(), F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return std::unexpected(cairnshared::os_error(errno));
  }
  return QueueLock(std::move(*fd));
}

Result<bool> QueueLock::daemon_runs(const QueuePaths& queue) {
  auto fd = open_lock_file(queue);
  if (!fd) return std::unexpected(fd.error());
  struct flock lock = byte_lock(F_WRLCK, kDaemonByte);
  if (::fcntl(fd->get(), F_OFD_GETLK, &lock) != 0) return std::unexpected(cairnshared::os_error(errno));
  // F_OFD_GETLK takes no lock: it sets F_UNLCK when the lock could be had, and otherwise describes
  // the one in the way.
  return lock.l_type != F_UNLCK;
}

}  // namespace cairnvault
