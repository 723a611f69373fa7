// The per-backup ACL database's table: its creation text and its row record.
#pragma once

#include <string>
#include <string_view>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"

namespace cairnshared::acl {

// The table as the writers of ACL databases create it (the node only reads these files).
inline constexpr std::string_view kWindowAclSchema =
    "\nCREATE TABLE IF NOT EXISTS windows_acl (\n"
    "   path text NOT NULL PRIMARY KEY,\n"
    "   acl text NOT NULL\n"
    ");\n"
    "  ";

// A file's path within the backup and its Windows ACL as text, both passed on unchanged.
struct DbWindowAcl {
  std::string path;
  std::string acl;

  // Reads columns 0 and 1 of the statement's current row; a value that is not text is an error.
  static Result<DbWindowAcl> from_row(const sqlite::Statement& row);

  bool operator==(const DbWindowAcl&) const = default;
};

}  // namespace cairnshared::acl
