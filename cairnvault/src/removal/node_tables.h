// The node's own tables beside the removal queue, in the same database file: the queue table and its
// statements stay exactly as the backup server's side knows them, and what the node adds lives apart:
//   cairnvault_removal_entries   which removal-area entry holds each queued row's backup (removal_entries.h)
//   cairnvault_removal_failures  the last failed attempt of each failing row (removal_failures.h)
//   cairnvault_removal_hold      whether an operator holds the removals (removal_hold.h)
#pragma once

#include <functional>
#include <string>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"

namespace cairnvault {

// The queue database as the node uses it: get_database, and the node's tables made when missing (a failure
// reads "SQLite migration error: {}").
cairnshared::Result<cairnshared::sqlite::Connection> open_queue(const std::string& database_path);

// Runs `body` in a transaction that takes the write lock at once (BEGIN IMMEDIATE): committed when it
// succeeds, rolled back when it fails (its error is the result).
cairnshared::Result<void> in_transaction(cairnshared::sqlite::Connection& connection,
                                         const std::function<cairnshared::Result<void>()>& body);

}  // namespace cairnvault
