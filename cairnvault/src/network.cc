#include "network.h"

namespace cairnvault {

// Placeholder until the connection lands: keeps the incoming channel open.
awaitable<void> network_task(cairnshared::ConnectionConfig, SharedReceiver, SharedReceiver, MessageSender incoming,
                             NetworkTimings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(timings.reconnect_pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  (void)incoming;
}

}  // namespace cairnvault
