/*
 * Implements the clock interface with the standard clocks and an Asio timer, through one shared
 * instance without state.
 */
#include "runtime/clock.h"

namespace cairnvault {
namespace {

class RealClock final : public Clock {
 public:
  Steady::time_point steady_now() const override { return Steady::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }
  awaitable<void> wait_until(Steady::time_point deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // as_tuple makes a cancelled wait return an error code, ignored here, instead of throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

}  // namespace cairnvault
