/*
 * Undoes one queued removal in a fixed order: read the row, mark it as being restored, move the
 * backup back, delete the row. The mark precedes the move and the row goes only after it, so an
 * interruption between them leaves a row to settle from. When the move fails, the mark is
 * withdrawn and the error code picks the message.
 */
#include "removal/removal_restore.h"

#include <cerrno>

#include <fmt/format.h>

#include "backup_area/paths.h"
#include "backup_area/removal_place.h"
#include "removal/queue_lock.h"
#include "removal/removal_ledger.h"
#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::Result;

std::unexpected<cairnshared::Error> refused(std::string text) {
  return cairnshared::fail(std::move(text));
}

// Why a backup cannot go back to its name, for people.
std::string put_back_failure(const std::string& path, const cairnshared::Error& error) {
  if (error.code == EEXIST || error.code == ENOTEMPTY) return fmt::format(texts::kRestoreNameTaken, path);
  if (error.code == ELOOP) return fmt::format(texts::kRestoreThroughLink, path);
  return fmt::format(texts::kRestoreFailed, path, error.text);
}

}  // namespace

Result<std::string> restore_removal(const BackupArea& area, const QueuePaths& queue, const Clock& clock,
                                    std::int64_t id) {
  // Held until the function returns, so no settling under the same lock can run between the steps
  // below.
  auto lock = QueueLock::for_settling(queue);
  if (!lock) return std::unexpected(lock.error());
  auto connection = ledger::open(queue.database, clock, true);
  if (!connection) return std::unexpected(connection.error());
  auto removal = ledger::read(*connection, id);
  if (!removal) return std::unexpected(removal.error());
  if (!*removal) return refused(fmt::format(texts::kRestoreNoRow, id));
  const std::string path = utils::path_text(
      utils::get_backup_path(area.guard().backup_dir(), (*removal)->module, (*removal)->dir));

  auto started = ledger::begin_restore(*connection, id, clock.wall_seconds());
  if (!started) return std::unexpected(started.error());
  switch (*started) {
    // The row was there when read above, but may be gone by the time begin_restore looks.
    case ledger::RestoreStart::no_row:
      return refused(fmt::format(texts::kRestoreNoRow, id));
    case ledger::RestoreStart::unclaimed:
      return fmt::format(texts::kRestoreCancelled, path, id);
    case ledger::RestoreStart::accepting:
      return refused(fmt::format(texts::kRestoreAccepting, path));
    case ledger::RestoreStart::freeing:
      return refused(fmt::format(texts::kRestoreFreeing, path));
    // A removal still marked from a restore cut short goes on exactly like one marked just now.
    case ledger::RestoreStart::restoring:
    case ledger::RestoreStart::begun:
      break;
  }
  if (!(*removal)->place) return refused(fmt::format(texts::kRestoreFreeing, path));
  if (auto back = put_back(area, *(*removal)->place); !back) {
    // If the mark cannot be withdrawn, that error is returned in place of the reason the move
    // failed.
    if (auto undone = ledger::abandon_restore(*connection, id, clock.wall_seconds()); !undone) {
      return std::unexpected(undone.error());
    }
    return refused(put_back_failure(path, back.error()));
  }
  // A row that cannot go now is settled by the next command or start: its backup is back.
  (void)ledger::forget(*connection, id);
  return fmt::format(texts::kRestored, path, id);
}

}  // namespace cairnvault
