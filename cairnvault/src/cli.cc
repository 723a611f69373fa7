/*
 * Turns the process arguments into a CliOptions value or an exit status. The parser is bound to
 * local variables, and parsing fills them in: plain options go straight into the result, while the
 * `queue` subcommands record their choice in a separate command. That command is copied into the
 * result only once parsing has succeeded and `queue` was given. Nothing is carried out here; the
 * caller acts on the result.
 */
#include "cli.h"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "version.h"

namespace cairnvault {
namespace {

// A queued removal's id as `queue list` shows it: decimal digits, from 1 to the largest 64-bit integer.
std::optional<std::int64_t> decimal_id(std::string_view text) {
  // The digit test comes first because from_chars would take a leading minus sign. Leading zeros
  // pass: "007" gives 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // A number beyond 64 bits sets `error`, and "0" parses but fails the lower bound.
  if (error != std::errc() || end != text.data() + text.size() || id < 1) return std::nullopt;
  return id;
}

}  // namespace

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
  std::string row;
  using Action = QueueCommand::Action;
  // Each callback holds `command` by reference and runs inside app.parse, so `command` must
  // outlive the parse.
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
  // Decimal digits only: CLI11 would read "010" as octal and "0x3" as hex, and take an id beyond 2^63 for
  // the largest one.
  CLI::Option* id = restore->add_option("ID", row, "The queued removal's id (see `queue list`)")
                        ->check([](const std::string& text) -> std::string {
                          // For CLI11 an empty string means the text is accepted; anything else is
                          // the error message.
                          return decimal_id(text) ? "" : "an id is the decimal digits `queue list` shows";
                        });
  CLI::Option* all = restore->add_flag("--all", command.all, "Every queued removal");
  id->excludes(all);
  // Exactly one of ID and --all: a bare `restore` is a usage error, not a restore of everything.
  restore->require_option(1);
  try {
    // Help and version requests leave the parse as exceptions too, so the handler below serves
    // them as well as usage errors.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(app.exit(e));
  }
  if (queue->parsed()) {
    // The check on ID has already accepted this text, so the conversion yields a value; with --all
    // the row stays unset.
    if (id->count() > 0) command.row = decimal_id(row);
    options.queue = command;
  }
  return options;
}

}  // namespace cairnvault
