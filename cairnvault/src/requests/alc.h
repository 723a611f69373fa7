// ACL lookup: the stored Windows ACLs of files of a backup, from the backup's "acl.sqlite3".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "backup_area/disk_guard.h"
#include "cairnshared/error.h"
#include "cairnshared/storage/packets.h"
#include "requests/reply_budget.h"

namespace cairnvault {

// The lookup's statement text for `count` requested paths: one "?" per path, or "WHERE 1=0" for none.
std::string acl_query(std::size_t count);

// What one lookup may cost at most: the database comes with the backup, so its client wrote it (a view
// that never ends, rows of any size).
struct AclLimits {
  std::chrono::steady_clock::duration time = std::chrono::seconds(30);  // then SQLite's "interrupted"
  std::size_t reply_bytes = 64 << 20;                                   // paths and ACLs found, together
  // Asked at every row found whether the reply may hold that many bytes (acl_entry_bytes of each); once
  // it answers no, the lookup stops with an error. Unset: not asked.
  std::function<bool(std::size_t)> may_hold;
};

// The bytes one entry of the reply holds: its node in the map, the path's and the ACL's own allocations,
// and its encoded form while the reply is written.
std::size_t acl_entry_bytes(std::size_t path_length, std::size_t acl_length);

// Reads the database in the opened file `database` (through its own duplicate of the descriptor), runs one
// query for the requested paths and closes it on every way out. The file is only read: a file that is not a
// regular file, or not a database, is an error. Errors carry SQLite's message, texts::kAclOpenError when
// the database cannot be opened, or texts::kAclReplyTooLarge.
cairnshared::Result<cairnshared::AclMap> get_acl(int database, const cairnshared::TextList& paths,
                                                 const AclLimits& limits = {});

// What the reply to a GetAlc may hold, guessed from the request alone: each path found with an ACL of a
// usual size.
std::size_t estimate_get_alc(const cairnshared::server_storage::GetAlc& request);

// The GetAlc request. Blocks on the file and SQLite: the dispatcher runs it on the blocking pool. The reply
// grows within `growth` (if given); when `growth` refuses, the reply is empty and nothing is logged: the
// caller drops it.
cairnshared::storage_server::GetAlc handle_get_alc(const DiskGuard& guard,
                                                   const cairnshared::server_storage::GetAlc& request,
                                                   ReplyGrowth* growth = nullptr);

}  // namespace cairnvault
