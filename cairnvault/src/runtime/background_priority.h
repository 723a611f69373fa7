// The priority of background work: idle I/O priority, so that its disk requests wait while others are
// pending (the rsync daemon writing backups), and nice 10.
#pragma once

namespace cairnvault {

// The values, for a child that sets them itself with system calls (spawn_child.h).
inline constexpr int kBackgroundNice = 10;
int background_io_priority();

// Lowers the calling thread for good: an unprivileged thread cannot raise its nice value again. Best effort:
// where the system refuses, the work runs at the usual priority.
void lower_to_background_priority();

}  // namespace cairnvault
