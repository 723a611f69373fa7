/*
 * Settles the removals that a crash cut short between a change in the ledger and the rename that
 * belongs to it. For each such row it looks at where the backup lies now and moves the row to
 * match; no backup is renamed or deleted here. The queue lock is taken first, then the ledger is
 * read, then the disk, and a row whose backup cannot be looked for stays as it is. A second pass
 * lists the directories of an older version that no queued row refers to.
 */
#include "removal/removal_recovery.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "backup_area/node_names.h"
#include "backup_area/paths.h"
#include "backup_area/removal_place.h"
#include "removal/queue_lock.h"
#include "removal/removal_ledger.h"
#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::Result;

// An older version's entry name: "{YYYYmmddTHHMMSSZ}-{16 hex digits}".
bool is_older_entry_name(std::string_view name) {
  // Only the length (16 + 1 + 16 = 33), the dash at index 16 and the lowercase hex tail are
  // checked; the time part may hold anything.
  constexpr std::size_t kTime = 16, kDigits = 16;
  return name.size() == kTime + 1 + kDigits && name[kTime] == '-' &&
         name.substr(kTime + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether the removal's backup is still at its place; nullopt when that cannot be told now.
std::optional<bool> still_aside(const BackupArea& area, const ledger::Removal& removal) {
  auto directory = open_waiting_directory(area, *removal.place);
  // ENOENT is the one failure taken as an answer. Any other, such as a disk that is not mounted,
  // must stay undecided, or the row of a backup that still exists could be forgotten.
  if (!directory) {
    // The directory it was moved aside in is gone, and the backup with it.
    if (directory.error().code == ENOENT) return false;
    return std::nullopt;
  }
  auto waiting = is_waiting(directory->get(), *removal.place);
  if (!waiting) return std::nullopt;
  return *waiting;
}

}  // namespace

std::string describe(const Settled& settled) {
  const char* text = texts::kSettledRestored;
  switch (settled.outcome) {
    case Settled::Outcome::dropped:
      text = texts::kSettledDropped;
      break;
    case Settled::Outcome::waits:
      text = texts::kSettledWaits;
      break;
    case Settled::Outcome::waits_again:
      text = texts::kSettledWaitsAgain;
      break;
    case Settled::Outcome::restored:
      break;
  }
  return fmt::format(fmt::runtime(text), settled.backup, settled.row);
}

std::shared_mutex& acceptance_gate() {
  static std::shared_mutex gate;
  return gate;
}

// Taken before the rows are read and held until the return, so that rows and disk are compared
// under one lock.
Result<std::vector<Settled>> settle_removals(const BackupArea& area, const QueuePaths& queue,
                                             const Clock& clock, bool accepting_too) {
  auto lock = QueueLock::for_settling(queue);
  if (!lock) return std::unexpected(lock.error());
  auto connection = ledger::open(queue.database, clock);
  if (!connection) return std::unexpected(connection.error());
  auto unsettled = ledger::unsettled(*connection);
  if (!unsettled) return std::unexpected(unsettled.error());
  std::vector<Settled> settled;
  for (const ledger::Removal& removal : *unsettled) {
    const bool accepting = removal.phase == ledger::Phase::accepting;
    // An accepting row may belong to a request still at work, between its commit and its rename,
    // so the caller says whether those count as cut short.
    if ((accepting && !accepting_too) || !removal.place) continue;
    auto aside = still_aside(area, removal);
    if (!aside || !*aside) {
      // Out of reach inside another removal's backup (its module removed with it): still aside, with it.
      auto outer = ledger::enclosing(*connection, *removal.place);
      if (!outer) return std::unexpected(outer.error());
      if (*outer) aside = true;
    }
    if (!aside) continue;
    const std::int64_t now = clock.wall_seconds();
    Settled::Outcome outcome = Settled::Outcome::waits;
    Result<void> done;
    if (*aside) {
      outcome = accepting ? Settled::Outcome::waits : Settled::Outcome::waits_again;
      done = accepting ? ledger::settle_waiting(*connection, removal.id, now)
                       : ledger::abandon_restore(*connection, removal.id, now);
    } else {
      outcome = accepting ? Settled::Outcome::dropped : Settled::Outcome::restored;
      done = ledger::forget(*connection, removal.id);
    }
    // Moves already made stay made when a later one fails; the next call finds only the rows still
    // unsettled.
    if (!done) return std::unexpected(done.error());
    settled.push_back(
        {removal.id,
         utils::path_text(utils::get_backup_path(area.guard().backup_dir(), removal.module, removal.dir)),
         outcome});
  }
  return settled;
}

std::vector<std::string> older_entries_left(const BackupArea& area, const std::string& database_path,
                                            const Clock& clock) {
  auto node_dir = area.open_real({kNodeDirName}, O_RDONLY | O_DIRECTORY);
  if (!node_dir) return {};
  auto connection = ledger::open(database_path, clock);
  if (!connection) return {};
  auto removals = ledger::oldest(*connection);
  if (!removals) return {};
  std::set<std::string, std::less<>> held;
  for (const ledger::Removal& removal : *removals) {
    // Only a place of the form {kNodeDirName, entry} names an entry directly in the node's
    // directory.
    if (removal.place && removal.place->directory.size() == 2 &&
        removal.place->directory[0] == kNodeDirName) {
      held.insert(removal.place->directory[1]);
    }
  }
  // fdopendir takes the descriptor over only when it succeeds, and closedir then closes it; on
  // failure it is closed by hand.
  const int listing = node_dir->release();
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
  if (!dir) {
    ::close(listing);
    return {};
  }
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_older_entry_name(entry->d_name) && !held.contains(std::string_view(entry->d_name))) {
      left.push_back(
          utils::path_text(utils::fs::path(area.guard().backup_dir()) / kNodeDirName / entry->d_name));
    }
  }
  return left;
}

}  // namespace cairnvault
