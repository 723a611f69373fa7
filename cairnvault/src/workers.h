// The runtime's worker threads: one io_context run by a fixed number of threads (named "runtime-worker", so
// that internal-error lines say where they happened) until `stop`.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "asio.h"

namespace cairnvault {

class Workers {
 public:
  // Throws std::system_error when a thread cannot be started; the threads already started are stopped.
  explicit Workers(std::size_t count);
  // Stops and joins the threads; tasks still alive are destroyed with the io_context.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  // Stops running tasks and waits for the threads; nothing runs on the workers afterwards.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace cairnvault
