// ACL lookup: the stored Windows ACLs of files of a backup, from the backup's "acl.sqlite3".
#pragma once

#include <string>
#include <vector>

#include "asio.h"
#include "cairnshared/error.h"
#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"

namespace cairnvault {

// The lookup's statement text for `count` requested paths: one "?" per path, or "WHERE 1=0" for none.
std::string acl_query(std::size_t count);

// Reads the database in the opened file `database` (through its own duplicate of the descriptor), runs one
// query for the requested paths and closes it on every way out. The file is only read: a file that is not a
// regular file, or not a database, is an error. Errors carry SQLite's message, or "Open SQLite error: {}"
// when the database cannot be opened.
cairnshared::Result<cairnshared::AclMap> get_acl(int database, std::vector<std::string> paths);

awaitable<cairnshared::storage_server::GetAlc> handle_get_alc(const cairnshared::Config& config,
                                                              cairnshared::server_storage::GetAlc request);

}  // namespace cairnvault
