// The queue database: a small SQLite file at the configured `database_path` holding the accepted backup
// removals until the removal worker has carried them out.
//
// Every user opens its own connection with get_database, uses it for one request or one worker pass and
// closes it (the Connection closes itself on every way out). No lock of the daemon guards the file: SQLite's
// WAL locking orders the writers, and the busy timeout makes a connection wait up to a minute for another.
// All calls block the calling thread while SQLite works or waits. Nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"
#include "cairnshared/storage/schema.h"

namespace cairnshared::storage {

// Opens (creating when missing) and prepares a connection: busy timeout 60 000 ms, WAL journal, full sync so
// that an accepted removal survives a power loss, automatic checkpoint at 1000 pages, a truncating
// checkpoint, then the table created if it is missing. The directory of the file must exist. Opens are
// serialised within the process (see db.cc); statements on open connections are not.
// Errors carry their finished text: "Open SQLite error: {}", "SQLite pragma error: {}" or
// "SQLite migration error: {}" around SQLite's message; the connection is closed on each of them.
Result<sqlite::Connection> get_database(const std::string& path);

// Runs the table's creation text.
Result<void> run_migrations(sqlite::Connection& connection);

// Queues one removal; gives the number of rows inserted (1). Errors are SQLite's messages.
Result<std::int64_t> insert_to_queue(sqlite::Connection& connection, std::string path, std::string module,
                                     std::int64_t created_at);
// Gives the number of rows deleted: 0 when the id is no longer queued, else 1.
Result<std::int64_t> delete_from_queue(sqlite::Connection& connection, std::int64_t id);
// The `count` oldest queued items by `created_at` (ties in an order SQLite chooses), oldest first; fewer
// when the queue holds fewer, an empty list for an empty queue.
Result<std::vector<RemoveBackupQueueItem>> oldest_in_queue(sqlite::Connection& connection,
                                                           std::int64_t count = 1);
// The number of queued items.
Result<std::int64_t> queue_length(sqlite::Connection& connection);

}  // namespace cairnshared::storage
