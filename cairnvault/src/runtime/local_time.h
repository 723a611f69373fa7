// Moments in the machine's local time, as people read them in the daemon's lines, its status line, the day's
// log file's name and the queue's listing.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "runtime/clock.h"

namespace cairnvault {

// The local date and time of a moment, field by field.
std::tm local_fields(Clock::Wall::time_point at);

// "YYYY-mm-dd HH:MM:SS", local time.
std::string local_time_text(std::int64_t unix_seconds);

}  // namespace cairnvault
