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
  // The removal queue in the operator's hands; -c may come after the command too.
  CLI::App* queue = app.add_subcommand("queue", "Show, hold, release or undo the queued backup removals")
                        ->fallthrough()
                        ->require_subcommand(1);
  QueueCommand command;
  std::int64_t row = 0;
  using Action = QueueCommand::Action;
  const auto on = [&command](Action action) { return [&command, action] { command.action = action; }; };
  queue->add_subcommand("list", "List every queued removal with its state")
      ->fallthrough()
      ->callback(on(Action::list));
  queue->add_subcommand("hold", "Free nothing until released (kept across restarts)")
      ->fallthrough()
      ->callback(on(Action::hold));
  queue->add_subcommand("release", "Let the removal worker go on")
      ->fallthrough()
      ->callback(on(Action::release));
  CLI::App* restore =
      queue->add_subcommand("restore", "Put a removed backup back under its module and name, and unqueue it")
          ->fallthrough()
          ->callback(on(Action::restore));
  CLI::Option* id = restore->add_option("ID", row, "The queued removal's id (see `queue list`)");
  CLI::Option* all = restore->add_flag("--all", command.all, "Every queued removal");
  id->excludes(all);
  restore->require_option(1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(app.exit(e));
  }
  if (queue->parsed()) {
    if (id->count() > 0) command.row = row;
    options.queue = command;
  }
  return options;
}

}  // namespace cairnvault
