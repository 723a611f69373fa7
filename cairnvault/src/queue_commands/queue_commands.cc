#include "queue_commands/queue_commands.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "backup_area/area_identity.h"
#include "cairnshared/storage/config.h"
#include "queue_commands/queue_listing.h"
#include "queue_commands/queue_restore.h"
#include "removal/node_tables.h"
#include "removal/removal_hold.h"
#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::Result;

const char* name_of(QueueCommand::Action action) {
  switch (action) {
    case QueueCommand::Action::list:
      return "list";
    case QueueCommand::Action::hold:
      return "hold";
    case QueueCommand::Action::release:
      return "release";
    case QueueCommand::Action::restore:
      return "restore";
  }
  return "";
}

int fail(const QueueCommand& command, const std::string& why) {
  fmt::print(stderr, texts::kQueueCommandFailed, name_of(command.action), why);
  return 1;
}

Result<std::string> list(const cairnshared::Config& config, const Clock& clock) {
  // A queue that was never made holds nothing; listing it makes nothing.
  if (!std::filesystem::exists(config.database_path))
    return format_listing({}, std::nullopt, {}, clock.wall_seconds());
  auto connection = open_queue(config.database_path);
  if (!connection) return std::unexpected(connection.error());
  auto held = removal_hold::held_since(*connection);
  if (!held) return std::unexpected(held.error());
  auto rows = queued_removals(*connection);
  if (!rows) return std::unexpected(rows.error());
  return format_listing(*rows, *held, std::chrono::hours(config.removal.grace_hours), clock.wall_seconds());
}

// Every removal asked for, restored one by one: the ones that can be are, whatever became of the others.
int restore(const cairnshared::Config& config, const QueueCommand& command) {
  auto recorded = area_identity::read_record(area_identity::record_path(config.database_path));
  if (!recorded) return fail(command, recorded.error().text);
  if (!*recorded) return fail(command, fmt::format(texts::kQueueNoIdentity, config.backup_dir));
  area_identity::expect(**recorded);
  auto connection = open_queue(config.database_path);
  if (!connection) return fail(command, connection.error().text);
  std::vector<std::int64_t> ids;
  if (command.all) {
    auto rows = queued_removals(*connection);
    if (!rows) return fail(command, rows.error().text);
    for (const ListedRemoval& row : *rows) ids.push_back(row.id);
  } else {
    ids.push_back(*command.row);
  }
  int status = 0;
  for (std::int64_t id : ids) {
    auto restored = restore_removal(config, *connection, id);
    if (restored) {
      fmt::print("{}\n", *restored);
    } else {
      status = fail(command, restored.error().text);
    }
  }
  return status;
}

}  // namespace

int run_queue_command(const std::filesystem::path& config_path, const QueueCommand& command,
                      const Clock& clock) {
  auto config = cairnshared::Config::load(config_path);
  if (!config) return fail(command, config.error().text);
  switch (command.action) {
    case QueueCommand::Action::list: {
      auto listing = list(*config, clock);
      if (!listing) return fail(command, listing.error().text);
      fmt::print("{}", *listing);
      return 0;
    }
    case QueueCommand::Action::hold:
    case QueueCommand::Action::release: {
      auto connection = open_queue(config->database_path);
      if (!connection) return fail(command, connection.error().text);
      const bool hold = command.action == QueueCommand::Action::hold;
      auto done =
          hold ? removal_hold::hold(*connection, clock.wall_seconds()) : removal_hold::release(*connection);
      if (!done) return fail(command, done.error().text);
      fmt::print("{}\n", hold ? texts::kQueueHeld : texts::kQueueReleased);
      return 0;
    }
    case QueueCommand::Action::restore:
      return restore(*config, command);
  }
  return 1;
}

}  // namespace cairnvault
