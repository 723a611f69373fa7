// `cairnvault queue list|hold|release|restore`: the removal queue in the operator's hands, while the daemon
// runs or while it is stopped. SQLite's locking (with its busy timeout) orders the commands against the
// daemon; the removal ledger (removal_ledger.h) has the rules they keep to. Every command first settles what
// a step cut short left (removal_recovery.h), and refuses a queue database that does not exist (a mistyped
// configuration must not start an empty queue beside the daemon's real one).
//
// Results go to standard output, failures to standard error as "cairnvault queue COMMAND: why"; the exit
// status is 0 when everything asked for was done, 1 otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "runtime/clock.h"

namespace cairnvault {

struct QueueCommand {
  enum class Action { list, hold, release, restore };
  Action action = Action::list;
  std::optional<std::int64_t> row;  // restore: the row's id, or nullopt with `all`
  bool all = false;                 // restore: every queued row
};

// Runs the command with the configuration file at `config`; gives the exit status. The moment a hold begins,
// and the node's running time that tells the grace periods, are read on `clock`.
int run_queue_command(const std::filesystem::path& config, const QueueCommand& command, const Clock& clock);

}  // namespace cairnvault
