#include "dispatcher.h"

namespace cairnvault {

// Placeholder until the dispatcher lands.
awaitable<void> dispatch(InternalMessage, DispatchContext) { co_return; }

}  // namespace cairnvault
