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

std::unique_ptr<spdlog::formatter> line_formatter();

}  // namespace cairnvault::logs
