// Every span of time the daemon keeps to, in one place, with the values it runs with. The daemon passes
// Timings{} to the parts that wait; tests make one of their own with short spans, or with a clock that
// crosses midnight when they ask for it.
#pragma once

#include <chrono>

namespace cairnvault {

struct Timings {
  using Duration = std::chrono::steady_clock::duration;
  using WallClock = std::chrono::system_clock::time_point (*)();

  Duration ping_period = std::chrono::seconds(60);  // a Ping to the server this often
  Duration reconnect_pause =
      std::chrono::seconds(10);  // after any end of a connection, before dialling again
  // The TCP connect and the TLS handshake each get this long: a server that accepts and then says nothing
  // must not hold the node for ever.
  Duration dial_step_limit = std::chrono::seconds(30);
  Duration removal_pause = std::chrono::seconds(10);  // after every pass of the removal worker
  // A queued backup whose removal failed waits this long before it is tried again, twice as long after each
  // further failure in a row, up to the longest span; the backups queued behind it go on meanwhile.
  Duration removal_retry_first = std::chrono::minutes(1);
  Duration removal_retry_longest = std::chrono::hours(1);
  WallClock now = &std::chrono::system_clock::now;  // the date, for the day's log file
};

}  // namespace cairnvault
