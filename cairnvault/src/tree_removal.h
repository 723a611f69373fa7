// Removal of a directory tree by descriptors, safe against a client that changes the tree while it goes.
//
// Every directory is opened relative to its parent's descriptor without following a link, and every entry is
// removed relative to the descriptor of the directory that holds it. A directory swapped for a link at any
// moment is then removed as the link it has become, and nothing outside the tree's top directory is ever
// opened or removed, whatever the client renames where.
#pragma once

#include <cstdint>
#include <string>

#include "cairnshared/error.h"

namespace cairnvault {

// Removes the entry `name` of the directory `parent`: a directory with everything below it, a link as the
// link alone. Anything else there is refused as removing a directory tree at it fails ("Not a directory").
// The first entry that cannot be removed ends the removal with the system's error; what was removed
// stays removed. Gives the bytes freed: the sizes of the regular files whose last name went (a file that
// other backups share through hard links frees nothing).
cairnshared::Result<std::uint64_t> remove_tree(int parent, const std::string& name);

}  // namespace cairnvault
