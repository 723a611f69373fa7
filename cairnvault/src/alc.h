// ACL lookup: the stored Windows ACLs of files of a backup, from the backup's "acl.sqlite3".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "asio.h"
#include "cairnshared/error.h"
#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"

namespace cairnvault {

// The lookup's statement text for `count` requested paths: one "?" per path, or "WHERE 1=0" for none.
std::string acl_query(std::size_t count);

// Opens the database (creating it with the empty table only when nothing existed there), runs one query
// for the requested paths and closes it on every way out. Errors carry SQLite's message or the wrapping
// "Open SQLite error: {}" / "SQLite migration error: {}".
cairnshared::Result<cairnshared::AclMap> get_acl(std::filesystem::path database,
                                                 std::vector<std::string> paths);

awaitable<cairnshared::storage_server::GetAlc> handle_get_alc(const cairnshared::Config& config,
                                                              cairnshared::server_storage::GetAlc request);

}  // namespace cairnvault
