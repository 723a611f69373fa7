// The daemon's one seam for time: the steady clock that spans are measured and waited on, and the wall
// clock that dates come from. What reads the time or waits is given the clock by its caller (Timings::clock,
// a Clock& parameter, or error_reports::setup for the error reports, which have no caller to pass one); the
// process-wide metrics (node_metrics.h) are told the moments by those who read them.
// Kept on it:
// - steady: the ping schedule, the pause before dialling again, the TCP connect's and the TLS handshake's
//   limits, the removal worker's pause and back-off, the backup area watch's period, the service notifier's
//   round, the metrics file's period, request latencies, the error-report endpoint's Retry-After;
// - boot: the node's running time, on which the removals' grace periods are counted (removal_ledger.h);
// - wall: the day's log file, the status line's "since", what the removal queue records (when a row was
//   queued, claimed or last failed, when the operator's hold began), the error reports' timestamps, the
//   metrics' moments (the process's start, the last log-in, the last message from the server, the last
//   removal) and the metrics file's time of writing.
// Not on it: the waits inside libraries or on plain threads that no test needs to move: SQLite's busy
// timeout and query limit, curl's timeouts, the blocking pools' idle threads, the error-report client's last
// wait at shutdown, and the time spdlog stamps each log line with.
//
// The daemon runs on real_clock(), given once at start-up. A test gives the parts it drives a ManualClock
// (tests/unit/manual_clock.h) and moves it, instead of sleeping through the spans.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/asio.h"

namespace cairnvault {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  virtual ~Clock() = default;
  virtual Steady::time_point steady_now() const = 0;
  virtual Wall::time_point wall_now() const = 0;
  // The time since the machine booted, suspends included, and that boot's id: unlike the wall clock it
  // never steps, and unlike the steady clock it goes on across restarts of the daemon within one boot.
  struct Boot {
    std::string id;
    Steady::duration since;
  };
  virtual Boot boot_now() const = 0;
  // Resumes the caller, on its own executor, once steady_now() has reached `deadline` (at once if it has),
  // or when the wait is cancelled.
  virtual awaitable<void> wait_until(Steady::time_point deadline) const = 0;
  awaitable<void> wait_for(Steady::duration span) const { return wait_until(steady_now() + span); }
  // Whole seconds since the Unix epoch on the wall clock, as the removal queue records its moments.
  std::int64_t wall_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  }
};

// The machine's clocks; waits run on Asio's steady timer.
const Clock& real_clock();

}  // namespace cairnvault
