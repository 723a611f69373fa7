#include "runtime.h"

#include "error_reports.h"

namespace cairnvault {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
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
