/*
 * Runs one operator command on the removal queue and returns its exit status: 0 on success, 1 on
 * failure. Each command first goes through `open_queue`, which settles removals that were cut
 * short where the backup area can be opened, and then opens the ledger. Listing, holding and
 * releasing work on that ledger connection, while restoring also needs the backup area itself.
 * Errors travel up as results and are printed by `fail`.
 */
#include "queue_commands/queue_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "backup_area/disk_guard.h"
#include "cairnshared/storage/config.h"
#include "queue_commands/queue_listing.h"
#include "removal/queue_lock.h"
#include "removal/removal_ledger.h"
#include "removal/removal_recovery.h"
#include "removal/removal_restore.h"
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

// Returns the exit status, so that a caller can print the reason and return in one statement.
int fail(const QueueCommand& command, const std::string& why) {
  fmt::print(stderr, texts::kQueueCommandFailed, name_of(command.action), why);
  return 1;
}

// What every command works with: the configuration, the backup area's guard (read, never written), and the
// queue as it is once what a step cut short left is settled.
struct Queue {
  cairnshared::Config config;
  std::unique_ptr<DiskGuard> guard;
  ledger::Connection connection;
  std::vector<Settled> settled;  // what this command settled first
};

// The order matters: settling comes before the ledger is opened for the command, so what the
// command reads already reflects it. Settling may change the queue and print lines even when the
// command is only a listing.
Result<Queue> open_queue(const std::filesystem::path& config_path, const Clock& clock) {
  auto config = cairnshared::Config::load(config_path);
  if (!config) return std::unexpected(config.error());
  struct stat status;
  if (::stat(config->database_path.c_str(), &status) != 0) {
    return cairnshared::fail(
        fmt::format(texts::kQueueNoDatabase, config->database_path, cairnshared::os_error(errno).text));
  }
  auto guard = std::make_unique<DiskGuard>(*config);
  // Only an error ends the command here. A load that succeeds with a false value passes, and
  // `restore` checks for that itself.
  if (auto loaded = guard->load(); !loaded) return std::unexpected(loaded.error());
  // Settled where the backup area can be looked at; the listing goes on without.
  std::vector<Settled> settled_first;
  if (auto area = BackupArea::open(*guard)) {
    const QueuePaths queue = QueuePaths::of(*config);
    auto daemon = QueueLock::daemon_runs(queue);
    // The last argument is true only if the check worked and found no daemon. A check that failed
    // is treated like a running daemon.
    auto settled = settle_removals(*area, queue, clock, daemon && !*daemon);
    // An area that can't be opened is passed over, but a settling that fails in an open area ends
    // every command, the listing included.
    if (!settled) return std::unexpected(settled.error());
    for (const Settled& one : *settled) fmt::print("{}\n", describe(one));
    settled_first = std::move(*settled);
  }
  auto connection = ledger::open(config->database_path, clock, true);
  if (!connection) return std::unexpected(connection.error());
  return Queue{std::move(*config), std::move(guard), std::move(*connection), std::move(settled_first)};
}

Result<std::string> list(Queue& queue, const Clock& clock) {
  auto held = ledger::held_since(queue.connection);
  if (!held) return std::unexpected(held.error());
  auto node = ledger::node_seconds(queue.connection, clock);
  if (!node) return std::unexpected(node.error());
  auto removals = ledger::oldest(queue.connection);
  if (!removals) return std::unexpected(removals.error());
  // The hold is passed on twice: here as a yes or no, and below as the optional value read from
  // the ledger.
  const QueueSituation situation{.held = held->has_value(),
                                 .grace = std::chrono::hours(queue.config.removal.grace_hours),
                                 .node_seconds = *node};
  return format_listing(*removals, situation, *held, clock.wall_seconds());
}

// Every removal asked for, restored one by one: the ones that can be are, whatever became of the others.
int restore(Queue& queue, const QueueCommand& command, const Clock& clock) {
  auto known = queue.guard->load();
  if (!known) return fail(command, known.error().text);
  // Stricter than `open_queue`: a false value, which a listing or a hold tolerates, stops a
  // restore before anything is touched.
  if (!*known) return fail(command, fmt::format(texts::kQueueNoIdentity, queue.config.backup_dir));
  auto area = BackupArea::open(*queue.guard);
  if (!area) return fail(command, area.error().text);
  std::vector<std::int64_t> ids;
  if (command.all) {
    auto removals = ledger::oldest(queue.connection);
    if (!removals) return fail(command, removals.error().text);
    // The ids are collected before the first restore, so the loop doesn't walk the queue while
    // restores change it. An empty queue leaves nothing to do and gives status 0.
    for (const ledger::Removal& removal : *removals) ids.push_back(removal.id);
  } else {
    // Without `all`, the command must carry a row: dereferencing an empty optional is undefined.
    ids.push_back(*command.row);
  }
  int status = 0;
  for (std::int64_t id : ids) {
    // A restore cut short after its backup went back is done: its settling has just said so.
    const bool done_before = std::any_of(
        queue.settled.begin(), queue.settled.end(),
        [id](const Settled& one) { return one.row == id && one.outcome == Settled::Outcome::restored; });
    // Skipped without touching the status: if this was the only id asked for, the command
    // succeeds.
    if (done_before) continue;
    auto restored = restore_removal(*area, QueuePaths::of(queue.config), clock, id);
    if (restored) {
      fmt::print("{}\n", *restored);
    } else {
      // A failure sticks: if the second of three restores fails, the third is still tried and the
      // command returns 1.
      status = fail(command, restored.error().text);
    }
  }
  return status;
}

}  // namespace

int run_queue_command(const std::filesystem::path& config_path, const QueueCommand& command,
                      const Clock& clock) {
  auto queue = open_queue(config_path, clock);
  if (!queue) return fail(command, queue.error().text);
  switch (command.action) {
    case QueueCommand::Action::list: {
      auto listing = list(*queue, clock);
      if (!listing) return fail(command, listing.error().text);
      fmt::print("{}", *listing);
      return 0;
    }
    case QueueCommand::Action::hold:
    case QueueCommand::Action::release: {
      const bool hold = command.action == QueueCommand::Action::hold;
      // Holding records the present moment, which a later listing reads back through `held_since`;
      // releasing needs no time.
      auto done =
          hold ? ledger::hold(queue->connection, clock.wall_seconds()) : ledger::release(queue->connection);
      if (!done) return fail(command, done.error().text);
      fmt::print("{}\n", hold ? texts::kQueueHeld : texts::kQueueReleased);
      return 0;
    }
    case QueueCommand::Action::restore:
      return restore(*queue, command, clock);
  }
  // Reached only with a value that is none of the enumerators, since each case above returns.
  return 1;
}

}  // namespace cairnvault
