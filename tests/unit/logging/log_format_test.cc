// The log line's layout: date, time, target and level, and the message kept on one line.
#include "logging/log_format.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "unit/logging/logging_support.h"

namespace cairnvault::logs {
namespace {

// Formats a hand-built record without a logger or sink, so the time is the caller's and the whole
// line, closing newline included, can be compared exactly.
std::string render(const char* target, spdlog::level::level_enum level, std::string_view text,
                   std::chrono::system_clock::time_point when) {
  spdlog::details::log_msg msg(when, spdlog::source_loc{}, target, level, text);
  spdlog::memory_buf_t out;
  line_formatter()->format(msg, out);
  return fmt::to_string(out);
}

TEST(LogLine, TimestampTargetLevelInCapitalsAndMessage) {
  const auto when = local_time(2024, 3, 7, 9, 5, 1);
  struct Case {
    const char* target;
    spdlog::level::level_enum level;
    std::string line;
  };
  // Error and critical share the ERROR label, so a reader of the log cannot tell them apart.
  // Single digits are padded: month 3 and hour 9 become 03 and 09.
  const std::vector<Case> cases = {
      {"cairnvault::network", spdlog::level::info, "[2024-03-07][09:05:01][cairnvault::network][INFO] m\n"},
      {"cairnvault", spdlog::level::err, "[2024-03-07][09:05:01][cairnvault][ERROR] m\n"},
      {"cairnvault", spdlog::level::critical, "[2024-03-07][09:05:01][cairnvault][ERROR] m\n"},
      {"cairnvault::utils", spdlog::level::warn, "[2024-03-07][09:05:01][cairnvault::utils][WARN] m\n"},
      {"cairnvault", spdlog::level::debug, "[2024-03-07][09:05:01][cairnvault][DEBUG] m\n"},
      {"rustls", spdlog::level::trace, "[2024-03-07][09:05:01][rustls][TRACE] m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.target, c.level, "m", when), c.line);
  // The last second of a year would expose a month counted from zero or a date shifted by a time
  // zone conversion.
  EXPECT_EQ(render("cairnvault", spdlog::level::info, "x", local_time(2024, 12, 31, 23, 59, 59)),
            "[2024-12-31][23:59:59][cairnvault][INFO] x\n");
}

}  // namespace
}  // namespace cairnvault::logs
