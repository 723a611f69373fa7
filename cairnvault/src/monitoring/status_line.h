// The one line `systemctl status` shows for the daemon (systemd's STATUS=), for example
//   logged in to backup.example.org:7000 since 09:12; 1,204 requests answered; 2 removals queued
//   ...; 3 removals queued; 2 removals failing       (the last part only while queued backups fail)
//   connecting to backup.example.org:7000 (last error: Connection refused (os error 111)); 0 requests ...
// with "; queue database damaged" at the end while the queue database's integrity check finds damage.
#pragma once

#include <string>
#include <string_view>

#include "monitoring/node_metrics.h"

namespace cairnvault {

// `server` is "host:port" as configured; `now` decides whether "since" needs the date (local time).
std::string status_line(const metrics::Snapshot& snapshot, std::string_view server,
                        Clock::Wall::time_point now);

}  // namespace cairnvault
