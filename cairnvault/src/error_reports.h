// Internal-error reporting: the stderr line and the report to the Sentry-protocol endpoint.
#pragma once

#include <string_view>

namespace cairnvault::error_reports {

// Prints "thread '{name}' {message}" on standard error and queues an error report. Never throws.
void internal_error(std::string_view message);

}  // namespace cairnvault::error_reports
