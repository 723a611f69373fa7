/*
 * Undoes one queued removal by pairing a move on the file system with deletes in the database.
 * Under the write lock, restore_removal looks up the row, its entry and its freeing mark, moves
 * the backup back and forgets the row. SQLite cannot roll back a move, so the body reverses it by
 * hand when the delete fails, and what remains of the entry is freed only after the commit.
 */
#include "queue_commands/queue_restore.h"

#include <cerrno>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "backup_area/paths.h"
#include "backup_area/removal_area.h"
#include "removal/node_tables.h"
#include "removal/removal_entries.h"
#include "removal/removal_recovery.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace sqlite = cairnshared::sqlite;
using cairnshared::Result;

constexpr char kRow[] = "SELECT module, path FROM backup_remove_queue WHERE id = ?";

struct Row {
  std::string module;
  std::string dir;
};

Result<std::optional<Row>> queued_row(sqlite::Connection& connection, std::int64_t row_id) {
  auto statement = sqlite::prepare_bound(connection, kRow, row_id);
  if (!statement) return std::unexpected(statement.error());
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::nullopt;
  auto module = statement->column_text(0);
  auto dir = statement->column_text(1);
  if (!module) return std::unexpected(module.error());
  if (!dir) return std::unexpected(dir.error());
  return Row{std::move(*module), std::move(*dir)};
}

// Being an error, a refusal also makes in_transaction roll back.
std::unexpected<cairnshared::Error> refused(std::string text) {
  return cairnshared::fail(std::move(text));
}

// Why a backup cannot go back to its name, for people.
std::string put_back_failure(const std::string& path, const cairnshared::Error& error) {
  if (error.code == EEXIST || error.code == ENOTEMPTY) return fmt::format(texts::kRestoreNameTaken, path);
  return fmt::format(texts::kRestoreFailed, path, error.text);
}

}  // namespace

Result<std::string> restore_removal(const cairnshared::Config& config, sqlite::Connection& connection,
                                    std::int64_t row_id) {
  auto area = BackupArea::open(config.backup_dir);
  if (!area) return std::unexpected(area.error());
  // A failure to open is kept in `removals` until an entry has to be read, so a row without one
  // can still be cancelled.
  auto removals = RemovalArea::open(area->fd(), false);
  std::string done;
  std::optional<std::string> entry_left;
  auto restored = in_transaction(connection, [&]() -> Result<void> {
    auto row = queued_row(connection, row_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return refused(fmt::format(texts::kRestoreNoRow, row_id));
    const std::string path =
        utils::path_text(utils::get_backup_path(config.backup_dir, (*row)->module, (*row)->dir));
    auto entry = removal_entries::entry_of(connection, row_id);
    if (!entry) return std::unexpected(entry.error());
    // Without an entry there is nothing to move: deleting the row is the whole restore, and
    // entry_left stays empty, so nothing is freed afterwards.
    if (!*entry) {
      done = fmt::format(texts::kRestoreCancelled, path, row_id);
      return removal_entries::forget_within(connection, row_id);
    }
    // Read under the write lock, so no other connection can commit a freeing mark between this
    // test and the deletion of the row.
    auto freeing = removal_entries::freeing(connection, row_id);
    if (!freeing) return std::unexpected(freeing.error());
    if (*freeing) return refused(fmt::format(texts::kRestoreFreeing, path));
    auto opened = removals ? removals->open_entry(**entry) : std::unexpected(removals.error());
    if (!opened) return refused(fmt::format(texts::kRestoreFailed, path, opened.error().text));
    if (auto back = put_back(*area, config.backup_dir, opened->get(), {(*row)->module, (*row)->dir}); !back) {
      return refused(put_back_failure(path, back.error()));
    }
    // The rollback keeps the row but leaves the backup at its path, so it is moved in again. That
    // move's own result is dropped: the delete's error is the answer.
    if (auto forgotten = removal_entries::forget_within(connection, row_id); !forgotten) {
      // The row stays: so does its backup, in the area.
      if (auto target = locate(config.backup_dir, {(*row)->module, (*row)->dir})) {
        if (auto parent = area->open_entry(*target)) {
          (void)RemovalArea::move_in(parent->parent.get(), parent->name, opened->get());
        }
      }
      return forgotten;
    }
    entry_left = **entry;
    done = fmt::format(texts::kRestored, path, row_id);
    return {};
  });
  // A failed commit ends here, before the entry is freed. A failure to free it is ignored, because
  // the restore already stands.
  if (!restored) return std::unexpected(restored.error());
  // What is left of the entry is its origin file.
  if (entry_left && removals) (void)removals->free(*entry_left);
  return done;
}

}  // namespace cairnvault
