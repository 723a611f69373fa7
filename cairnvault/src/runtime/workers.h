// The runtime's worker threads (named "runtime-worker", so that internal-error lines say where they
// happened), running until `stop`. One of them runs the network task alone, on an io_context of its own;
// the others share one io_context for every other task. The network task hands something on at every step:
// alone on its thread, it neither wakes another thread to run the next step nor waits behind other tasks.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "runtime/asio.h"

namespace cairnvault {

class Workers {
 public:
  // `count` threads in all (at least 2). Throws std::system_error when a thread cannot be started; the
  // threads already started are stopped.
  explicit Workers(std::size_t count);
  // Stops and joins the threads; tasks still alive are destroyed with the io_context.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Where every task but the network task runs.
  asio::any_io_executor executor() { return io_.get_executor(); }
  // The network task's own thread.
  asio::any_io_executor network_executor() { return network_io_.get_executor(); }
  // Stops running tasks and waits for the threads; nothing runs on the workers afterwards.
  void stop();

 private:
  asio::io_context io_;
  asio::io_context network_io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::executor_work_guard<asio::io_context::executor_type> network_work_;
  std::vector<std::thread> threads_;
};

}  // namespace cairnvault
