/*
 * Builds a queue item from the current row of a statement, whose columns must come in the order
 * id, path, module, created_at; the first column that fails ends the attempt with its error.
 */
#include "cairnshared/storage/schema.h"

namespace cairnshared::storage {

Result<RemoveBackupQueueItem> RemoveBackupQueueItem::from_row(const sqlite::Statement& row) {
  auto id = row.column_int64(0);
  if (!id) return std::unexpected(id.error());
  auto path = row.column_text(1);
  if (!path) return std::unexpected(path.error());
  auto module = row.column_text(2);
  if (!module) return std::unexpected(module.error());
  auto created_at = row.column_int64(3);
  if (!created_at) return std::unexpected(created_at.error());
  return RemoveBackupQueueItem{*id, std::move(*path), std::move(*module), *created_at};
}

}  // namespace cairnshared::storage
