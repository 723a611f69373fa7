#include "runtime/background_priority.h"

#include <linux/ioprio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cairnvault {

int background_io_priority() {
  return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
}

int background_cpu_policy() {
  return SCHED_IDLE;
}

void lower_to_background_priority() {
  // Each acts on the calling thread alone (0 names it).
  (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, background_io_priority());
  (void)::setpriority(PRIO_PROCESS, 0, kBackgroundNice);
  const sched_param no_priority{};  // SCHED_IDLE has no priorities of its own
  (void)::syscall(SYS_sched_setscheduler, 0, background_cpu_policy(), &no_priority);
}

}  // namespace cairnvault
