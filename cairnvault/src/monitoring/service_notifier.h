// The daemon's side of systemd's notification protocol (sd_notify), when it runs under a service manager
// that listens ($NOTIFY_SOCKET set; otherwise the task ends at once and nothing is sent):
//
//   READY=1 as soon as the task starts: start-up has finished; nothing waits for the server.
//   STATUS=  the status line (status_line.h), sent whenever it changes, checked every second.
//   WATCHDOG=1 every second, or every quarter of the watchdog interval if that is shorter, when the
//     manager asks for it ($WATCHDOG_USEC), and only while the daemon is turning: the task runs on the
//     worker pool, and each round goes through the network task's thread and back before it pings. A pool
//     whose every worker is stuck, or a network thread that is, stops the pings, and systemd restarts the
//     daemon once the interval has passed without one.
#pragma once

#include <string>

#include "runtime/asio.h"
#include "runtime/clock.h"

namespace cairnvault {

// Runs on the worker pool for as long as the process runs. `server` is "host:port" as configured; the
// rounds and the status line's "since" are kept on `clock`.
awaitable<void> service_notifier(std::string server, asio::any_io_executor network, const Clock& clock);

// STOPPING=1: the daemon has begun to stop. Sent from any thread, once; nothing without $NOTIFY_SOCKET.
void notify_stopping();

}  // namespace cairnvault
