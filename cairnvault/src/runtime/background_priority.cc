#include "runtime/background_priority.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cairnvault {

void lower_to_background_priority() {
  constexpr int kNice = 10;
  // Both act on the calling thread alone (0 names it).
  (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
  (void)::setpriority(PRIO_PROCESS, 0, kNice);
}

}  // namespace cairnvault
