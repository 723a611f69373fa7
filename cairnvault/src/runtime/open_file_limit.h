// The process's limit of open descriptors. Each request in flight may hold a few (a find child's pipe and
// pidfd, the opened backup, a listed directory), and systemd starts services with a soft limit of 1024
// although the hard limit is far higher: the daemon raises its soft limit to the hard one at start-up, and
// gives its children the soft limit it was started with, as programs that use select() expect.
#pragma once

namespace cairnvault {

// Raises the soft limit to the hard limit and remembers the limit it replaced. Call once, before any other
// thread starts. A failure leaves the limit as it was: the daemon works within it.
void raise_open_file_limit();

// In a child between fork and exec (a system call only): puts back the soft limit the daemon was started
// with.
void restore_open_file_limit_in_child();

}  // namespace cairnvault
