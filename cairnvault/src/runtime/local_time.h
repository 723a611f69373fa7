// A moment as people read it in the daemon's lines and the queue's listing: the local date and time,
// "YYYY-mm-dd HH:MM:SS".
#pragma once

#include <cstdint>
#include <string>

namespace cairnvault {

std::string local_time_text(std::int64_t unix_seconds);

}  // namespace cairnvault
