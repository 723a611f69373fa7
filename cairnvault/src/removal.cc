#include "removal.h"

namespace cairnvault {

// Placeholder until the removal queue lands.
awaitable<void> removal_worker(std::string, std::string, std::chrono::steady_clock::duration) { co_return; }

}  // namespace cairnvault
