// Internal errors: the line on standard error and the report to the Sentry-protocol endpoint.
//
// The endpoint is named by a DSN: the build-time setting CAIRNVAULT_SENTRY_DSN, or the SENTRY_DSN
// environment variable when it is set (the convention of Sentry's own clients). Empty means no reports.
// SENTRY_ENVIRONMENT names the reports' environment ("production" when unset).
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// Prints "thread '{name}' internal error: {message}" on standard error and queues a report whose message is
// `format` with `params` in its "{}" places: Sentry keeps one issue per template, whatever the values.
// Callable from any thread. Never throws.
void report_message(std::string_view format, std::vector<std::string> params, std::string message);

template <class... Args>
void internal_error(fmt::format_string<Args...> format, Args&&... args) {
  try {
    const fmt::string_view text = format;
    report_message(std::string_view(text.data(), text.size()),
                   std::vector<std::string>{fmt::format("{}", args)...},
                   fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // Out of memory while reporting: nothing more can be done.
  }
}

// A message made elsewhere, which is its own template.
void internal_error(std::string_view message);

// An exception that ended a task (the process goes on): the same line, and a report of the exception, its
// type and its text.
void task_ended_by(std::exception_ptr error);

// Makes std::terminate report the error (with the escaping exception's text, if any), wait for the report
// and then abort.
void install_terminate_handler();

}  // namespace cairnvault::error_reports
