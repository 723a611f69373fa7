// The priority of background work: idle I/O priority, so that its disk requests wait while others are
// pending (the rsync daemon writing backups), and nice 10.
#pragma once

namespace cairnvault {

// Lowers the calling thread (in a freshly started child: the child) for good: an unprivileged thread cannot
// raise its nice value again. Best effort: where the system refuses, the work runs at the usual priority.
// Only system calls, so a child may call it between fork and exec.
void lower_to_background_priority();

}  // namespace cairnvault
