// The process's limit of open descriptors. Each request in flight may hold a few (a find child's pipe and
// pidfd, the opened backup, a listed directory), and systemd starts services with a soft limit of 1024
// although the hard limit is far higher: the daemon raises its soft limit to the hard one at start-up, and
// gives its children the soft limit it was started with, as programs that use select() expect.
#pragma once

#include <sys/resource.h>

namespace cairnvault {

// Raises the soft limit to the hard limit and remembers the limit it replaced. Call once, before any other
// thread starts. A failure leaves the limit as it was: the daemon works within it.
void raise_open_file_limit();

// The limit the daemon was started with, for its children; null when it was not raised.
const rlimit* open_file_limit_for_children();

}  // namespace cairnvault
