/*
 * Builds the formatter for log lines, whose pattern takes its upper-case level word from a custom
 * flag.
 */
#include "log_format.h"

#include <spdlog/pattern_formatter.h>

namespace cairnvault::logs {
namespace {

// spdlog's own level names are compiled into Debian's library in lower case; this flag prints ours.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // Cloning a pattern formatter clones its custom flags too, so each copy owns its own.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    // Critical has no word of its own and prints as ERROR.
    default:
      return "ERROR";
  }
}

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  // The flag is added before the pattern is set, because setting it compiles the pattern and `%*`
  // must be known by then. A warning's line ends "[cairnvault][WARN] text".
  formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return formatter;
}

}  // namespace cairnvault::logs
