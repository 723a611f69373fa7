// GetAlc: the stored ACLs of some files of a backup, read from the backup's own SQLite database.
#include "alc.h"

#include <fmt/format.h>

#include "cairnshared/acl/schema.h"
#include "cairnshared/sqlite.h"
#include "logging.h"
#include "utils.h"

namespace cairnvault {
namespace {

using cairnshared::AclMap;
using cairnshared::Result;

}  // namespace

std::string acl_query(std::size_t count) {
  std::string sql = "SELECT `windows_acl`.`path`, `windows_acl`.`acl` FROM `windows_acl` WHERE ";
  if (count == 0) return sql + "1=0";
  sql += "`windows_acl`.`path` IN (";
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
  return sql + ")";
}

Result<AclMap> get_acl(std::filesystem::path database, std::vector<std::string> paths) {
  const bool existed = utils::exists(database);
  // No pragmas and no busy timeout: a write lock held elsewhere fails the lookup at once.
  auto connection = cairnshared::sqlite::Connection::open(utils::path_text(database));
  if (!connection) return cairnshared::fail(fmt::format("Open SQLite error: {}", connection.error().text));
  if (!existed) {
    // Only a file this call created gets the table; an existing file is never changed.
    auto created = connection->execute(std::string(cairnshared::acl::kWindowAclSchema));
    if (!created) return cairnshared::fail(fmt::format("SQLite migration error: {}", created.error().text));
  }

  auto statement = connection->prepare(acl_query(paths.size()));
  if (!statement) return std::unexpected(statement.error());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto bound = statement->bind(static_cast<int>(i + 1), paths[i]);
    if (!bound) return std::unexpected(bound.error());
  }
  AclMap acls;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto acl = cairnshared::acl::DbWindowAcl::from_row(*statement);
    if (!acl) return std::unexpected(acl.error());
    acls.insert_or_assign(std::move(acl->path), std::move(acl->acl));
  }
  return acls;
}

awaitable<cairnshared::storage_server::GetAlc> handle_get_alc(const cairnshared::Config& config,
                                                              cairnshared::server_storage::GetAlc request) {
  using Reply = cairnshared::storage_server::GetAlc;
  const auto database =
      utils::get_backup_alc_path(config.backup_dir, request.access.module, request.access.dir);
  auto inside = utils::is_directory_inside(config.backup_dir, database);
  if (!inside) {
    logs::main().error("Unable to get ACLs! error = {}", inside.error().text);
    co_return Reply{cairnshared::failure<AclMap>(inside.error().text)};
  }
  if (!*inside) co_return Reply{cairnshared::failure<AclMap>(utils::kNotInBackupDir)};

  auto acls = get_acl(database, std::move(request.paths));
  if (!acls) {
    logs::main().error("Unable to get ACLs! error = {}", acls.error().text);
    co_return Reply{cairnshared::failure<AclMap>(acls.error().text)};
  }
  co_return Reply{cairnshared::success(std::move(*acls))};
}

}  // namespace cairnvault
