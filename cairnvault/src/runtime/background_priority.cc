#include "runtime/background_priority.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cairnvault {

int background_io_priority() {
  return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
}

void lower_to_background_priority() {
  // Both act on the calling thread alone (0 names it).
  (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, background_io_priority());
  (void)::setpriority(PRIO_PROCESS, 0, kBackgroundNice);
}

}  // namespace cairnvault
