#include "logging/logging.h"

#include <sys/stat.h>

#include <atomic>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "logging/dated_file_sink.h"
#include "logging/journal_stream.h"
#include "logging/log_format.h"

namespace cairnvault::logs {
namespace {

// The daemon's own outputs, shared by every target: standard output until `setup` replaces them.
std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs() {
  static const auto sink = [] {
    auto stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    stdout_sink->set_formatter(line_formatter());
    return std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{stdout_sink});
  }();
  return sink;
}

// The outputs that tests add, after the daemon's own.
std::shared_ptr<spdlog::sinks::dist_sink_mt> extra_outputs() {
  static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

spdlog::logger& named(const char* name) {
  auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{outputs(), extra_outputs()});
  spdlog::register_logger(logger);
  return *logger;  // the registry keeps it alive for the life of the process
}

}  // namespace

spdlog::logger& main() {
  static spdlog::logger& l = named("cairnvault");
  return l;
}
spdlog::logger& network() {
  static spdlog::logger& l = named("cairnvault::network");
  return l;
}
spdlog::logger& utils() {
  static spdlog::logger& l = named("cairnvault::utils");
  return l;
}

cairnshared::Result<void> setup(const Settings& settings) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return cairnshared::fail("a process-wide logger is already installed");
  auto file = std::make_shared<DatedFileSink>(settings.dir, settings.program, *settings.clock);
  file->set_formatter(line_formatter());
  auto stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  stdout_sink->set_formatter(stdout_is_journal() ? journal_line_formatter() : line_formatter());
  outputs()->set_sinks({file, stdout_sink});
  // Make sure the targets exist before the global level is set: it applies to registered loggers.
  main();
  network();
  utils();
  spdlog::set_level(settings.debug ? spdlog::level::debug : spdlog::level::info);
  return {};
}

cairnshared::Result<void> ensure_directory(const std::filesystem::path& dir) {
  struct stat info;
  if (::stat(dir.c_str(), &info) == 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(cairnshared::os_error(ec));
  return {};
}

void add_sink(const spdlog::sink_ptr& sink) {
  sink->set_formatter(line_formatter());
  extra_outputs()->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
  extra_outputs()->remove_sink(sink);
}

}  // namespace cairnvault::logs
