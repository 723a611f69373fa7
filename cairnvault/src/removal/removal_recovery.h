// Settles what a step of a removal cut short has left, as the ledger's model says (removal_ledger.h): a
// removal accepting whose backup was never moved aside goes (its backup is at its name, and Success was
// never answered), one whose backup was moved waits; a restore cut short before the backup went back
// waits again, one cut short after it is done. The daemon settles before it serves, and again whenever the
// backup area comes back after it was unavailable; every queue command settles first too.
//
// Settling holds the queue's settling lock (queue_lock.h), so that it never settles a restore that another
// process is carrying out. Removals being accepted are settled only where no acceptance can be under way:
// by the daemon, holding the acceptance gate (below), or by a queue command while no daemon runs.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backup_area/backup_area.h"
#include "cairnshared/error.h"
#include "removal/queue_lock.h"
#include "runtime/clock.h"

namespace cairnvault {

// Held shared by every acceptance from before its row is committed until its removal waits (or is
// undone), and exclusively by the daemon's settling: a removal accepting is then one cut short, never one
// under way.
std::shared_mutex& acceptance_gate();

// One removal settled, for the caller to say.
struct Settled {
  enum class Outcome {
    dropped,      // accepting, its backup never moved aside: the row went
    waits,        // accepting, its backup moved aside: it waits to be freed
    waits_again,  // restoring, its backup still aside: the restore is undone
    restored,     // restoring, its backup back under its name: the row went
  };
  std::int64_t row = 0;
  std::string backup;  // its path, for people
  Outcome outcome = Outcome::waits;
};

// What was settled, for people (texts::kSettled…).
std::string describe(const Settled& settled);

// Settles `queue` on the opened backup area; `accepting_too` only where no acceptance can be under way
// (above). Removals whose place cannot be looked at now (a guarded disk not mounted, an error) are left as
// they are, for a later settling. Gives what was settled. Blocks on the disk and SQLite.
cairnshared::Result<std::vector<Settled>> settle_removals(const BackupArea& area, const QueuePaths& queue,
                                                          const Clock& clock, bool accepting_too);

// The entries of an older version's removal area that no queued removal holds (left by a crash of that
// version): kept as they are, for the operator to look at; their paths, for the caller to say.
std::vector<std::string> older_entries_left(const BackupArea& area, const std::string& database_path,
                                            const Clock& clock);

}  // namespace cairnvault
