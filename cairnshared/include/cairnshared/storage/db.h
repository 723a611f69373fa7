// The queue database: a small SQLite file at the configured `database_path` holding the accepted backup
// removals until the removal worker has carried them out.
//
// Every user opens its own connection with get_database, uses it for one request or one worker pass and
// closes it (the Connection closes itself on every way out). No lock of the daemon guards the file: SQLite's
// WAL locking orders the writers, and the busy timeout makes a connection wait up to a minute for another.
// All calls block the calling thread while SQLite works or waits. Nothing here logs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"
#include "cairnshared/storage/schema.h"

namespace cairnshared::storage {

// The checkpoint an open runs. A truncating one waits (up to the busy timeout) for every reader of the file,
// another process's open read transaction included; a passive one takes what it can at once, and the
// automatic checkpoints and the last connection's close keep the log short.
enum class OpenCheckpoint { truncating, passive };

// Opens (creating when missing) and prepares a connection: busy timeout 60 000 ms, WAL journal, full sync so
// that an accepted removal survives a power loss, automatic checkpoint at 1000 pages, the open's
// checkpoint, then the table created if it is missing. The directory of the file must exist; with
// `existing`, so must the file (SQLite's "unable to open database file" otherwise). Opens are serialised
// within the process (see db.cc); statements on open connections are not.
// Errors carry their finished text: "Open SQLite error: {}", "SQLite pragma error: {}" or
// "SQLite migration error: {}" around SQLite's message; the connection is closed on each of them.
Result<sqlite::Connection> get_database(const std::string& path,
                                        OpenCheckpoint checkpoint = OpenCheckpoint::truncating,
                                        bool existing = false);

// Runs the table's creation text.
Result<void> run_migrations(sqlite::Connection& connection);

// Queues one removal; gives the number of rows inserted (1). Errors are SQLite's messages. On its own the
// statement commits at once, and a failed commit leaves open whether the row stays: enqueue_removal settles
// that.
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

// What became of a removal handed to enqueue_removal.
enum class Enqueued {
  queued,      // the row is in the queue and synced: the worker will remove the backup
  not_queued,  // there is no row, and none can come back: the backup will not be removed
  unknown,     // the file would not tell: a row may still come back
};

struct EnqueueOutcome {
  Enqueued outcome = Enqueued::queued;
  std::int64_t id = 0;                // the id the row was given, whatever became of it (0: none given)
  std::optional<Error> insert_error;  // why the insert failed (SQLite's message); empty when it went through
  bool looked_into = false;           // the failure was a commit that may have stayed in the log
  std::optional<Error> settle_error;  // for `unknown`: why the last attempt to find out failed
  // The connection, still open after a commit that went through, for the caller's next statements.
  std::optional<sqlite::Connection> connection;
};

// Queues one removal with insert_to_queue's statement in a transaction of its own, and tells for certain
// whether the queue holds it.
//
// A commit can fail after the write-ahead log already holds it whole (its final sync failed, say): the row
// is then invisible, yet the next recovery of the log (a restart after a crash) brings it back. Such a
// failure is settled before this returns: a fresh connection to `database_path` (whose opening checkpoints
// the log, or recovers it when no other connection has it open) looks for the row by its id and values, and
// a commit that always writes a page (it moves the table's id sequence past the row's id) and syncs it ends
// whatever commit the log still held beyond the last one. The row is then queued or not queued for good;
// the attempt is made up to three times, then the outcome is `unknown`. A failure before the commit, or a
// commit that could not write (disk full, a read-only file, a lock), leaves no row: `not_queued` at once.
//
// `connection` comes from get_database; it is given back (EnqueueOutcome::connection) after a commit that
// went through, and closed here on every other path.
//
// `with_row`, when given, runs in the same transaction right after the insert, with the row's id: what it
// writes is committed, or not, together with the row.
using RowAddition = std::function<Result<void>(sqlite::Connection&, std::int64_t id)>;
EnqueueOutcome enqueue_removal(sqlite::Connection connection, const std::string& database_path,
                               const std::string& path, const std::string& module, std::int64_t created_at,
                               const RowAddition& with_row = {});

// What the integrity check of the queue database found: nothing when the file is healthy or does not exist,
// else the damage as SQLite describes it (PRAGMA quick_check's findings on one line, or the "database disk
// image is malformed" / "file is not a database" error that stopped it). Other failures (the file cannot be
// opened, a lock held past the busy timeout) are errors: the check could not run. Creates nothing.
Result<std::optional<std::string>> find_damage(const std::string& database_path);

// Whether an error of a queue operation says that the file is damaged ("malformed", "not a database").
bool is_damage(const Error& error);

}  // namespace cairnshared::storage
