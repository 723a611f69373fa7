#include "runtime/clock.h"

#include <time.h>

#include <fstream>

namespace cairnvault {
namespace {

// The kernel's id of this boot; a machine that does not tell gets one id for every boot, and the node's
// running time then takes a boot for the next one only where the time since boot went back.
std::string this_boot() {
  std::string id;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
  return id.empty() ? std::string("unknown") : id;
}

class RealClock final : public Clock {
 public:
  Steady::time_point steady_now() const override { return Steady::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }
  Boot boot_now() const override {
    static const std::string id = this_boot();
    timespec since{};
    ::clock_gettime(CLOCK_BOOTTIME, &since);
    return {id, std::chrono::seconds(since.tv_sec) + std::chrono::nanoseconds(since.tv_nsec)};
  }
  awaitable<void> wait_until(Steady::time_point deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

}  // namespace cairnvault
