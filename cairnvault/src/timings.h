// Every span of time the daemon keeps to, in one place, with the values it runs with, and the clock they are
// kept on. The daemon passes Timings{.clock = &real_clock()} to the parts that wait; tests make one of their
// own with a manual clock that they move, and with spans of their own where they need them.
#pragma once

#include <chrono>

#include "runtime/clock.h"

namespace cairnvault {

struct Timings {
  using Duration = Clock::Steady::duration;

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
  // How often the watch makes sure that backup_dir is the file system it was (a disk may be unmounted).
  Duration area_check_period = std::chrono::seconds(10);
  // The clock they are all kept on, which outlives everything that is given these timings. It has no
  // default, so that whoever makes Timings names the clock (an initializer that leaves it out does not
  // build, with -Wmissing-field-initializers).
  const Clock* clock;
};

}  // namespace cairnvault
