/*
 * Holds the two lazily built thread pools and passes exceptions that escaped tasks to error
 * reporting.
 */
#include "runtime/tasks.h"

#include "reporting/error_reports.h"
#include "runtime/background_priority.h"

namespace cairnvault {

BlockingPool& blocking_pool() {
  static BlockingPool pool("blocking", kBlockingThreads, kPoolKeepAlive);
  return pool;
}

BlockingPool& gentle_pool() {
  static BlockingPool pool("background", 2, kPoolKeepAlive, &lower_to_background_priority);
  return pool;
}

void start_pools() {
  blocking_pool();
  gentle_pool();
}

void stop_pools() {
  // Both pools are told to stop before either is joined, so the second winds down during the
  // first's join.
  for (BlockingPool* pool : {&blocking_pool(), &gentle_pool()}) pool->stop();
  for (BlockingPool* pool : {&blocking_pool(), &gentle_pool()}) pool->join();
}

void report_task_exception(std::exception_ptr error) {
  error_reports::task_ended_by(error);
}

}  // namespace cairnvault
