/*
 * Tells the service manager that the daemon is up, what it is doing and that it still turns. The
 * task reports readiness once, then loops: wait, hop through the network executor, send what is
 * due. Each round builds the status text from a fresh metrics snapshot and compares it with the
 * text last sent, so an unchanged line is not sent again.
 */
#include "monitoring/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "monitoring/node_metrics.h"
#include "monitoring/status_line.h"

namespace cairnvault {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::steady_clock::duration kRound = 1s;

std::string current_status(const std::string& server, const Clock& clock) {
  return status_line(metrics::snapshot(), server, clock.wall_now());
}

}  // namespace

awaitable<void> service_notifier(std::string server, asio::any_io_executor network, const Clock& clock) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) co_return;
  std::uint64_t watchdog_usec = 0;
  const bool watchdog = sd_watchdog_enabled(0, &watchdog_usec) > 0;
  // A watchdog interval of 2 s gives rounds of 0.5 s; a quarter of 30 s would be 7.5 s, so the 1 s
  // round stays.
  const auto round =
      watchdog ? std::min(kRound,
                          std::chrono::steady_clock::duration(std::chrono::microseconds(watchdog_usec / 4)))
               : kRound;

  std::string shown = current_status(server, clock);
  sd_notify(0, ("READY=1\nSTATUS=" + shown).c_str());
  for (;;) {
    co_await clock.wait_for(round);
    // Back here only once the network thread has run this.
    auto through_network = []() -> awaitable<void> { co_return; };
    co_await asio::co_spawn(network, through_network, asio::use_awaitable);

    std::string state = watchdog ? "WATCHDOG=1\n" : "";
    if (std::string status = current_status(server, clock); status != shown) {
      state += "STATUS=" + status;
      shown = std::move(status);
    }
    if (!state.empty()) sd_notify(0, state.c_str());
  }
}

void notify_stopping() {
  sd_notify(0, "STOPPING=1");
}

}  // namespace cairnvault
