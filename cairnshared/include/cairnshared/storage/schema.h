// The queue database's table: its creation text and its row record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"

namespace cairnshared::storage {

// Creates the table when it is missing; run on every open of the queue database.
inline constexpr std::string_view kQueueSchema =
    "\nCREATE TABLE IF NOT EXISTS backup_remove_queue (\n"
    "   id integer primary key autoincrement,\n"
    "   path text NOT NULL,\n"
    "   module text NOT NULL,\n"
    "   created_at integer NOT NULL\n"
    ");\n"
    "  ";

// One queued removal. `path` is the backup's directory inside its `module`, both as the server sent them;
// `created_at` is whole seconds since the Unix epoch and orders the queue.
struct RemoveBackupQueueItem {
  std::int64_t id = 0;
  std::string path;
  std::string module;
  std::int64_t created_at = 0;

  // Reads columns 0..3 of the statement's current row in the order of the fields; a NULL (or a value of
  // another type) in any of them is an error.
  static Result<RemoveBackupQueueItem> from_row(const sqlite::Statement& row);

  bool operator==(const RemoveBackupQueueItem&) const = default;
};

}  // namespace cairnshared::storage
