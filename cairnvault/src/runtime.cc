#include "runtime.h"

#include "error_reports.h"

namespace cairnvault {

BlockingPool& blocking_pool() {
  static BlockingPool pool(kBlockingThreads, kBlockingKeepAlive);
  return pool;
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
