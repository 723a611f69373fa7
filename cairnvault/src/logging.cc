/*
 * Hands out the named loggers, each resolved on first use and cached for good.
 */
#include "logging.h"

#include <spdlog/sinks/stdout_sinks.h>

namespace cairnvault::logs {
namespace {
spdlog::logger& named(const char* name) {
  static auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  // A logger already registered under this name wins, so one meant to replace the standard-output
  // default must be registered before the first call.
  auto logger = spdlog::get(name);
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name, sink);
    // The registry's shared ownership keeps the returned reference valid.
    spdlog::register_logger(logger);
  }
  return *logger;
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

}  // namespace cairnvault::logs
