// The daemon's one seam for time: the steady clock that spans are measured on (the ping schedule, the
// pauses between connection attempts and removal passes, the removal back-off, request latencies) and the
// wall clock that dates come from (the day's log file, the status line's "since", the last log-in).
//
// The daemon runs on real_clock(). A test gives the parts it drives a ManualClock (tests/unit/manual_clock.h)
// and moves it, instead of sleeping through the spans.
#pragma once

#include <chrono>

#include "runtime/asio.h"

namespace cairnvault {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  virtual ~Clock() = default;
  virtual Steady::time_point steady_now() const = 0;
  virtual Wall::time_point wall_now() const = 0;
  // Resumes the caller, on its own executor, once steady_now() has reached `deadline` (at once if it has),
  // or when the wait is cancelled.
  virtual awaitable<void> wait_until(Steady::time_point deadline) const = 0;
  awaitable<void> wait_for(Steady::duration span) const { return wait_until(steady_now() + span); }
};

// The machine's clocks; waits run on Asio's steady timer.
const Clock& real_clock();

}  // namespace cairnvault
