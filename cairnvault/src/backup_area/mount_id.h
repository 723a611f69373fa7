// Which mount a file lies on. Bind mounts of the same disk share its device number, so only the mount's own
// id tells a module mounted on its own (a customer's volume, a bind mount) from a directory of backup_dir.
#pragma once

#include <cstdint>

#include "cairnshared/error.h"

namespace cairnvault {

// The id of the mount that holds `name` in `directory` (the directory itself for ""), not following a link
// there. Needs Linux 5.8 (statx with STATX_MNT_ID).
cairnshared::Result<std::uint64_t> mount_id(int directory, const char* name);

}  // namespace cairnvault
