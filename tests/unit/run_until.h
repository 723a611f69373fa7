// Runs a test's io_context one handler at a time until a condition holds: for the loops that wait on a
// manual clock, whose work between two waits (on a pool) comes back as handlers.
#pragma once

#include <chrono>
#include <functional>

#include "runtime/asio.h"

namespace cairnvault {

// Runs `io` until `done` holds, looking after every handler, and tells whether it does. The generous limit
// only keeps a broken build from hanging; it measures nothing.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (io.run_one_until(limit) == 0) return done();
  }
  return true;
}

}  // namespace cairnvault
