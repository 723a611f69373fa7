// Whether standard output is a stream to systemd's journal. A service manager that connects a unit's output
// to the journal names that stream in $JOURNAL_STREAM as "{device}:{inode}"; a process whose standard output
// is still that very stream (not a pipe or file it was redirected to) may start each line with its syslog
// priority ("<3>"), which the journal strips and takes as the line's priority.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace cairnvault::logs {

// Whether `journal_stream`, the value of $JOURNAL_STREAM, names the file with `device` and `inode`. Both
// numbers are decimal, as systemd writes them; anything else names nothing.
bool names_stream(std::string_view journal_stream, dev_t device, ino_t inode);

// The same for this process's standard output.
bool stdout_is_journal();

}  // namespace cairnvault::logs
