#include "runtime.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "error_reports.h"

namespace cairnvault {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

// Two threads: the removal worker keeps at most one busy with a tree for minutes, and starting `find`
// must not wait for it.
asio::thread_pool& gentle_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

void stop_pools() {
  for (asio::thread_pool* pool : {&blocking_pool(), &gentle_pool()}) {
    pool->stop();
    pool->join();
  }
}

void lower_this_thread() {
  constexpr int kNice = 10;
  // Both act on the calling thread alone (0 names it), which is what a child started from it inherits.
  (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
  (void)::setpriority(PRIO_PROCESS, 0, kNice);
}

void report_task_exception(std::exception_ptr error) {
  std::string message = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  error_reports::internal_error(message);
}

}  // namespace cairnvault
