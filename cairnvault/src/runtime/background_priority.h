// The priority of background work: the lowest CPU class (SCHED_IDLE), so that it runs only on a CPU that no
// other thread of the machine wants, whatever session or cgroup that thread is in (nice orders work only
// inside one); idle I/O priority, so that its disk requests wait while others are pending where the disk's
// scheduler honours it; and nice 10.
//
// The CPU class matters most: beside `find`s at nice 10 in the daemon's own session, the rsync daemon
// receiving a push spent a second or more runnable but waiting for a CPU; under SCHED_IDLE it does not. The
// class is not a realtime one, so a unit with RestrictRealtime=yes allows it.
#pragma once

namespace cairnvault {

// The values, for a child that sets them itself with system calls (spawn_child.h).
inline constexpr int kBackgroundNice = 10;
int background_io_priority();
int background_cpu_policy();

// Lowers the calling thread for good: an unprivileged thread can neither leave SCHED_IDLE nor raise its nice
// value again. Best effort: where the system refuses, the work runs at the usual priority.
void lower_to_background_priority();

}  // namespace cairnvault
