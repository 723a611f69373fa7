/*
 * Keeps one atomic flag that is set and polled across threads.
 */
#include "runtime/stop_request.h"

#include <atomic>

namespace cairnvault {
namespace {

std::atomic<bool> requested{false};

}  // namespace

void request_stop() {
  // Relaxed suffices: the flag publishes no other data.
  requested.store(true, std::memory_order_relaxed);
}

bool stop_requested() {
  return requested.load(std::memory_order_relaxed);
}

}  // namespace cairnvault
