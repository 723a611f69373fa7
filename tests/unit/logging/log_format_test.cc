// The log line's layout: date, time, target and level, and the message kept on one line; the journal's
// priority prefix, and when standard output is the journal.
#include "logging/log_format.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "logging/journal_stream.h"
#include "unit/logging/logging_support.h"

namespace cairnvault::logs {
namespace {

std::string render(const char* target, spdlog::level::level_enum level, std::string_view text,
                   std::chrono::system_clock::time_point when,
                   std::unique_ptr<spdlog::formatter> formatter = line_formatter()) {
  spdlog::details::log_msg msg(when, spdlog::source_loc{}, target, level, text);
  spdlog::memory_buf_t out;
  formatter->format(msg, out);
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

TEST(LogLine, ForTheJournalTheSameLineAfterTheSyslogPriority) {
  const auto when = local_time(2024, 3, 7, 9, 5, 1);
  struct Case {
    spdlog::level::level_enum level;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {spdlog::level::critical, "<3>"}, {spdlog::level::err, "<3>"},   {spdlog::level::warn, "<4>"},
      {spdlog::level::info, "<6>"},     {spdlog::level::debug, "<7>"}, {spdlog::level::trace, "<7>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(render("cairnvault", c.level, "a\nb", when, journal_line_formatter()),
              c.prefix + render("cairnvault", c.level, "a\nb", when));
  }
}

TEST(JournalStream, NamesTheStreamByDeviceAndInodeInDecimal) {
  struct Case {
    std::string_view value;
    bool names;
  };
  // The stream has device 2049 and inode 123456.
  const std::vector<Case> cases = {
      {"2049:123456", true},
      {"2049:123457", false},
      {"2048:123456", false},
      {"2049:", false},
      {":123456", false},
      {"2049", false},
      {"", false},
      {"2049:123456:1", false},
      {"0x801:123456", false},
      {"2049: 123456", false},
      {"-2049:123456", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_stream(c.value, 2049, 123456), c.names) << c.value;
}

}  // namespace
}  // namespace cairnvault::logs
