/*
 * Runs threads on two io_contexts, whose work guards keep run from returning while idle.
 */
#include "runtime/workers.h"

#include <pthread.h>

namespace cairnvault {

Workers::Workers(std::size_t count)
    : io_(static_cast<int>(count - 1)), work_(io_.get_executor()), network_work_(network_io_.get_executor()) {
  try {
    for (std::size_t i = 0; i < count; ++i) {
      // With a count of 4, one thread serves network_io_ and three serve io_.
      auto& io = i == 0 ? network_io_ : io_;
      threads_.emplace_back([&io] {
        pthread_setname_np(pthread_self(), "runtime-worker");
        io.run();
      });
    }
  } catch (...) {
    // The destructor does not run after a throwing constructor, and destroying a joinable thread
    // would terminate the process.
    stop();
    throw;
  }
}

Workers::~Workers() {
  stop();
}

void Workers::stop() {
  work_.reset();
  network_work_.reset();
  io_.stop();
  network_io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace cairnvault
