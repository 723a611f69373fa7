// ACL lookup: the stored Windows ACLs of files of a backup, from the backup's "acl.sqlite3".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "cairnshared/error.h"
#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"

namespace cairnvault {

// The lookup's statement text for `count` requested paths: one "?" per path, or "WHERE 1=0" for none.
std::string acl_query(std::size_t count);

// What one lookup may cost at most: the database comes with the backup, so its client wrote it (a view
// that never ends, rows of any size).
struct AclLimits {
  std::chrono::steady_clock::duration time = std::chrono::seconds(30);  // then SQLite's "interrupted"
  std::size_t reply_bytes = 64 << 20;                                   // paths and ACLs found, together
};

// Reads the database in the opened file `database` (through its own duplicate of the descriptor), runs one
// query for the requested paths and closes it on every way out. The file is only read: a file that is not a
// regular file, or not a database, is an error. Errors carry SQLite's message, texts::kAclOpenError when
// the database cannot be opened, or texts::kAclReplyTooLarge.
cairnshared::Result<cairnshared::AclMap> get_acl(int database, cairnshared::TextList paths,
                                                 const AclLimits& limits = {});

// The GetAlc request. Blocks on the file and SQLite: the dispatcher runs it on the blocking pool.
cairnshared::storage_server::GetAlc handle_get_alc(const cairnshared::Config& config,
                                                   cairnshared::server_storage::GetAlc request);

}  // namespace cairnvault
