#include "cli.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "version.h"

namespace cairnvault {

std::expected<CliOptions, int> CliOptions::from_args(int argc, const char* const* argv) {
  CliOptions options;
  CLI::App app{"Server for backup storage", "cairnvault"};
  app.set_version_flag("-V,--version", fmt::format("cairnvault {}", kVersion));
  app.add_option("-c,--config", options.config, "Configuration file to load")
      ->type_name("config")
      ->capture_default_str();
  app.add_option("-l,--logdir", options.log_dir,
                 "Directory of the daily log files, created with its parents when missing")
      ->type_name("log-dir")
      ->capture_default_str();
  app.add_flag("-d,--debug", options.debug,
               "Log at debug level: every packet, and the TLS library's records");
  app.add_flag("--check-config", options.check_config,
               "Check the configuration file and the directories the daemon writes, then stop");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(app.exit(e));
  }
  return options;
}

}  // namespace cairnvault
