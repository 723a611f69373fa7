#include "logging/log_format.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

#include <iterator>

namespace cairnvault::logs {
namespace {

// spdlog's own level names are compiled into Debian's library in lower case; this flag prints ours.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The record's syslog priority as the journal reads it at the start of a line: "<3>".
class PriorityFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    fmt::format_to(std::back_inserter(dest), "<{}>", syslog_priority(msg.level));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PriorityFlag>(); }
};

// The message with every control character escaped (\n, \r, \t, \x1b …), so that no value inside it can
// start a line of its own or drive the terminal that shows the log.
class MessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c >= 0x20 && c != 0x7F) continue;
      dest.append(text.data() + start, text.data() + at);
      append_escaped(c, dest);
      start = at + 1;
    }
    dest.append(text.data() + start, text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }

 private:
  static void append_escaped(unsigned char c, spdlog::memory_buf_t& dest) {
    switch (c) {
      case '\n':
        dest.append(std::string_view("\\n"));
        return;
      case '\r':
        dest.append(std::string_view("\\r"));
        return;
      case '\t':
        dest.append(std::string_view("\\t"));
        return;
      default:
        fmt::format_to(std::back_inserter(dest), "\\x{:02x}", c);
    }
  }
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
    default:
      return "ERROR";
  }
}

int syslog_priority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return 7;
    case spdlog::level::info:
      return 6;
    case spdlog::level::warn:
      return 4;
    default:
      return 3;
  }
}

namespace {

std::unique_ptr<spdlog::formatter> formatter_for(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  formatter->add_flag<LevelFlag>('*').add_flag<MessageFlag>('V').add_flag<PriorityFlag>('J').set_pattern(
      pattern);
  return formatter;
}

constexpr char kLine[] = "[%Y-%m-%d][%H:%M:%S][%n][%*] %V";

}  // namespace

std::unique_ptr<spdlog::formatter> line_formatter() {
  return formatter_for(kLine);
}

std::unique_ptr<spdlog::formatter> journal_line_formatter() {
  return formatter_for(std::string("%J") + kLine);
}

}  // namespace cairnvault::logs
