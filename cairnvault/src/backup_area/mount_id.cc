#include "backup_area/mount_id.h"

// The kernel's own struct statx: glibc 2.36's leaves the mount id out of it.
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace cairnvault {

cairnshared::Result<std::uint64_t> mount_id(int directory, const char* name) {
  struct statx status {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::syscall(SYS_statx, directory, name, flags, STATX_MNT_ID, &status) != 0) {
    return std::unexpected(cairnshared::os_error(errno));
  }
  if ((status.stx_mask & STATX_MNT_ID) == 0) return std::unexpected(cairnshared::os_error(ENOSYS));
  return status.stx_mnt_id;
}

}  // namespace cairnvault
