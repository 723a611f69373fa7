// GetAlc: the stored ACLs of some files of a backup, read from the backup's own SQLite database.
#include "alc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "backup_area.h"
#include "cairnshared/acl/schema.h"
#include "cairnshared/sqlite.h"
#include "descriptor_vfs.h"
#include "logging/logging.h"
#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::AclMap;
using cairnshared::Result;

// The ACL database's file name in a backup's directory.
constexpr const char* kAclFile = "acl.sqlite3";

}  // namespace

std::string acl_query(std::size_t count) {
  std::string sql = "SELECT `windows_acl`.`path`, `windows_acl`.`acl` FROM `windows_acl` WHERE ";
  // The statement stays runnable without placeholders and matches no row, so get_acl treats an
  // empty request like any other.
  if (count == 0) return sql + "1=0";
  sql += "`windows_acl`.`path` IN (";
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
  return sql + ")";
}

Result<AclMap> get_acl(int database, cairnshared::TextList paths, const AclLimits& limits) {
  struct stat status;
  // The check is made on the open descriptor, so it concerns the very file that is read
  // afterwards.
  if (::fstat(database, &status) != 0 || !S_ISREG(status.st_mode)) {
    return cairnshared::fail(texts::kAclDatabaseUnopenable);
  }
  auto connection = cairnshared::sqlite::Connection::open_read_only(descriptor_vfs::file_name(database),
                                                                    descriptor_vfs::name());
  if (!connection) return cairnshared::fail(fmt::format(texts::kAclOpenError, connection.error().text));
  // The size is capped before the cast because a larger value would not fit an int; the default of
  // 64 << 20 = 67108864 passes unchanged.
  connection->limit(limits.time, static_cast<int>(std::min<std::size_t>(limits.reply_bytes, INT32_MAX)));

  auto statement = connection->prepare(acl_query(paths.size()));
  if (!statement) return std::unexpected(statement.error());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // SQLite numbers its parameters from 1, the list from 0.
    auto bound = statement->bind(static_cast<int>(i + 1), paths[i]);
    if (!bound) return std::unexpected(bound.error());
  }
  AclMap acls;
  std::size_t reply_bytes = 0;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto acl = cairnshared::acl::DbWindowAcl::from_row(*statement);
    if (!acl) return std::unexpected(acl.error());
    // Each row counts, even one whose path was seen before, and a total exactly at the limit still
    // passes.
    reply_bytes += acl->path.size() + acl->acl.size();
    if (reply_bytes > limits.reply_bytes) {
      return cairnshared::fail(fmt::format(texts::kAclReplyTooLarge, limits.reply_bytes));
    }
    // A path found in several rows keeps the ACL of the last one, and a requested path without a
    // row is simply absent from the map.
    acls.insert_or_assign(std::move(acl->path), std::move(acl->acl));
  }
  return acls;
}

// Every way out is a Reply: errors from the name check, the open and the query become failure
// replies instead of passing further up.
cairnshared::storage_server::GetAlc handle_get_alc(const cairnshared::Config& config,
                                                   cairnshared::server_storage::GetAlc request) {
  using Reply = cairnshared::storage_server::GetAlc;
  // The same text goes to the log and to the client.
  auto failed = [](const cairnshared::Error& error) {
    logs::main().error(texts::kLogAclFailed, error.text);
    return Reply{cairnshared::failure<AclMap>(error.text)};
  };
  for (std::string_view path : request.paths) {
    if (auto clean = check_no_nul({path}); !clean) return failed(clean.error());
  }
  // Opened once, beneath the backup: no link of the client's leads elsewhere, and nothing is created.
  auto database =
      open_in_backup_area(config.backup_dir, {request.access.module, request.access.dir, kAclFile},
                          O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has the database's name; get_acl
  // then turns it down as not a regular file.
  if (!database) {
    // A path that leaves the backup area gets a fixed text and no log entry here, unlike the other
    // failures.
    if (leads_outside(database.error())) return Reply{cairnshared::failure<AclMap>(texts::kNotInBackupDir)};
    return failed(database.error());
  }

  // get_acl only borrows the descriptor; database owns it and closes it when this function
  // returns.
  auto acls = get_acl(database->fd.get(), std::move(request.paths));
  if (!acls) return failed(acls.error());
  return Reply{cairnshared::success(std::move(*acls))};
}

}  // namespace cairnvault
