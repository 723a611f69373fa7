/*
 * Turns wall-clock moments into local calendar fields and a fixed-width text whose order follows
 * the date.
 */
#include "runtime/local_time.h"

#include <fmt/format.h>

namespace cairnvault {

std::tm local_fields(Clock::Wall::time_point at) {
  const std::time_t seconds = Clock::Wall::to_time_t(at);
  std::tm fields{};
  ::localtime_r(&seconds, &fields);
  return fields;
}

std::string local_time_text(std::int64_t unix_seconds) {
  const std::tm local = local_fields(Clock::Wall::from_time_t(static_cast<std::time_t>(unix_seconds)));
  // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace cairnvault
