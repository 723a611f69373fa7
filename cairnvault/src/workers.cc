/*
 * Runs one io_context on several threads, with a work guard keeping them from returning while
 * idle.
 */
#include "workers.h"

#include <pthread.h>

namespace cairnvault {

Workers::Workers(std::size_t count) : io_(static_cast<int>(count)), work_(io_.get_executor()) {
  try {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "runtime-worker");
        io_.run();
      });
    }
  } catch (...) {
    // No destructor runs after a throwing constructor, and destroying a joinable thread would
    // terminate.
    stop();
    throw;
  }
}

Workers::~Workers() {
  stop();
}

void Workers::stop() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace cairnvault
