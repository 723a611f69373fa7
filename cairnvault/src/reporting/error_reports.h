// Internal errors: the line on standard error and the report to the Sentry-protocol endpoint.
//
// The endpoint is named by a DSN: the build-time setting CAIRNVAULT_SENTRY_DSN, or the SENTRY_DSN
// environment variable when it is set (the convention of Sentry's own clients). Empty means no reports.
#pragma once

#include <string>
#include <string_view>

#include "cairnshared/error.h"

namespace cairnvault {
class Clock;
}

namespace cairnvault::error_reports {

// The DSN this process uses: $SENTRY_DSN when set, else the build-time one.
std::string configured_dsn();

// Starts the process-wide client; an empty DSN leaves reporting off, and libcurl unloaded. The reports'
// timestamps and the endpoint's Retry-After are kept on `clock` (the daemon's real_clock()), which outlives
// the process's reporting: given here once, since internal errors come from anywhere, with no caller to pass
// one. Fails with "invalid value for DSN", or with "cannot load libcurl: {reason}".
cairnshared::Result<void> setup(std::string_view dsn, const Clock& clock);

// Sends what is still queued (waiting at most 2 s) and stops the client. Internal errors after this are
// still printed, but no longer reported.
void shutdown();

// Prints "thread '{name}' internal error: {message}" on standard error and queues a report. Callable from any
// thread. Never throws.
void internal_error(std::string_view message);

// Makes std::terminate report the error (with the escaping exception's text, if any), wait for the report
// and then abort.
void install_terminate_handler();

}  // namespace cairnvault::error_reports
