// GetAlc: the stored ACLs of some files of a backup, read from the backup's own SQLite database.
#include "requests/alc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "backup_area/descriptor_vfs.h"
#include "cairnshared/acl/schema.h"
#include "cairnshared/sqlite.h"
#include "cairnshared/transport/bincode.h"
#include "requests/failure_reply.h"
#include "requests/held_bytes.h"
#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::AclMap;
using cairnshared::Result;

// The ACL database's file name in a backup's directory.
constexpr const char* kAclFile = "acl.sqlite3";
// What an ACL usually takes (a security descriptor in text), for the estimate made before the lookup.
constexpr std::size_t kUsualAclBytes = 256;
// The error of a lookup stopped by its growth; the caller, who refused, drops it.
constexpr const char* kAclRefused = "the ACLs found outgrew what the reply may hold";

}  // namespace

std::string acl_query(std::size_t count) {
  std::string sql = "SELECT `windows_acl`.`path`, `windows_acl`.`acl` FROM `windows_acl` WHERE ";
  if (count == 0) return sql + "1=0";
  sql += "`windows_acl`.`path` IN (";
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
  return sql + ")";
}

std::size_t acl_entry_bytes(std::size_t path_length, std::size_t acl_length) {
  // The map's node (two strings, the link and the hash: 96 bytes with malloc's header) and its bucket;
  // encoded: two texts.
  constexpr std::size_t kNode = 96 + sizeof(void*);
  return kNode + string_bytes(path_length) + string_bytes(acl_length) +
         cairnshared::encoded_text_size(path_length) + cairnshared::encoded_text_size(acl_length);
}

std::size_t estimate_get_alc(const cairnshared::server_storage::GetAlc& request) {
  std::size_t bytes = 0;
  for (std::string_view path : request.paths) bytes += acl_entry_bytes(path.size(), kUsualAclBytes);
  return bytes;
}

Result<AclMap> get_acl(int database, const cairnshared::TextList& paths, const AclLimits& limits) {
  struct stat status;
  if (::fstat(database, &status) != 0 || !S_ISREG(status.st_mode)) {
    return cairnshared::fail(texts::kAclDatabaseUnopenable);
  }
  auto connection = cairnshared::sqlite::Connection::open_read_only(descriptor_vfs::file_name(database),
                                                                    descriptor_vfs::name());
  if (!connection) return cairnshared::fail(fmt::format(texts::kAclOpenError, connection.error().text));
  connection->limit(limits.time, static_cast<int>(std::min<std::size_t>(limits.reply_bytes, INT32_MAX)));

  auto statement = connection->prepare(acl_query(paths.size()));
  if (!statement) return std::unexpected(statement.error());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto bound = statement->bind(static_cast<int>(i + 1), paths[i]);
    if (!bound) return std::unexpected(bound.error());
  }
  AclMap acls;
  std::size_t reply_bytes = 0;
  std::size_t held = 0;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto acl = cairnshared::acl::DbWindowAcl::from_row(*statement);
    if (!acl) return std::unexpected(acl.error());
    reply_bytes += acl->path.size() + acl->acl.size();
    if (reply_bytes > limits.reply_bytes) {
      return cairnshared::fail(fmt::format(texts::kAclReplyTooLarge, limits.reply_bytes));
    }
    held += acl_entry_bytes(acl->path.size(), acl->acl.size());
    if (limits.may_hold && !limits.may_hold(held)) return cairnshared::fail(kAclRefused);
    acls.insert_or_assign(std::move(acl->path), std::move(acl->acl));
  }
  return acls;
}

cairnshared::storage_server::GetAlc handle_get_alc(const DiskGuard& guard,
                                                   const cairnshared::server_storage::GetAlc& request,
                                                   ReplyGrowth* growth) {
  using Reply = cairnshared::storage_server::GetAlc;
  auto failed = [](const cairnshared::Error& error) {
    return Reply{cairnshared::failure<AclMap>(failure_reply(error, texts::kLogAclFailed))};
  };
  for (std::string_view path : request.paths) {
    if (auto clean = check_no_nul({path}); !clean) return failed(clean.error());
  }
  // Opened once, beneath the backup: no link of the client's leads elsewhere, and nothing is created.
  auto database = open_in_backup_area(guard, {request.access.module, request.access.dir, kAclFile},
                                      O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!database) return failed(database.error());

  AclLimits limits;
  if (growth) limits.may_hold = [growth](std::size_t bytes) { return growth->allows(bytes); };
  auto acls = get_acl(database->fd.get(), request.paths, limits);
  if (!acls) {
    // A lookup stopped by its growth is dropped and made again: no failure of the request.
    if (growth && growth->refused()) return {};
    return failed(acls.error());
  }
  return Reply{cairnshared::success(std::move(*acls))};
}

}  // namespace cairnvault
