// The network task: one TLS connection to the backup server at a time, for ever.
#pragma once

#include <chrono>
#include <memory>

#include "async_mutex.h"
#include "cairnshared/storage/config.h"
#include "internal_message.h"

namespace cairnvault {

struct NetworkTimings {
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(60);
  std::chrono::steady_clock::duration reconnect_pause = std::chrono::seconds(10);
};

using SharedReceiver = std::shared_ptr<Locked<MessageReceiver>>;

// Never returns while the incoming channel is open.
awaitable<void> network_task(cairnshared::ConnectionConfig settings, SharedReceiver outgoing, SharedReceiver control,
                             MessageSender incoming, NetworkTimings timings = {});

}  // namespace cairnvault
