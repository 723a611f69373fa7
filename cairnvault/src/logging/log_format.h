// The line of one log record: "[%Y-%m-%d][%H:%M:%S][target][LEVEL] message\n", local time, level in capitals.
// One record is always one line: control characters in the message are shown escaped (\n, \r, \t, \x1b).
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

namespace cairnvault::logs {

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE"; critical records read "ERROR", the highest level we show.
std::string_view level_name(spdlog::level::level_enum level);

// The syslog priority the journal gives a record of `level`: 3 (err) for ERROR and above, 4 (warning) for
// WARN, 6 (info) for INFO, 7 (debug) for DEBUG and TRACE.
int syslog_priority(spdlog::level::level_enum level);

std::unique_ptr<spdlog::formatter> line_formatter();

// The same line with the record's syslog priority in front, "<3>[2024-03-07][09:05:01][cairnvault][ERROR] …",
// for standard output when it is the journal (journal_stream.h): the journal strips the prefix and files the
// line under that priority, so that `journalctl -p err` finds the errors.
std::unique_ptr<spdlog::formatter> journal_line_formatter();

}  // namespace cairnvault::logs
