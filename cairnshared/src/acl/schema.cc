/*
 * Builds a DbWindowAcl from a result row by position: the query must select path first, then acl.
 */
#include "cairnshared/acl/schema.h"

namespace cairnshared::acl {

Result<DbWindowAcl> DbWindowAcl::from_row(const sqlite::Statement& row) {
  auto path = row.column_text(0);
  if (!path) return std::unexpected(path.error());
  auto acl = row.column_text(1);
  if (!acl) return std::unexpected(acl.error());
  return DbWindowAcl{std::move(*path), std::move(*acl)};
}

}  // namespace cairnshared::acl
