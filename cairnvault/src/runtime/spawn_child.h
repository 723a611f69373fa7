// Starting a program as a child that cannot outlive the daemon.
//
// The child is started the way posix_spawn starts one: it shares the daemon's memory, on a stack of its own,
// until it becomes the program, and the calling thread waits for that moment. Nothing of the daemon is
// copied, so a start costs the same in a daemon of any size, and the other threads go on undisturbed: a fork
// write-protects the whole address space and copies its page tables while they wait, in proportion to the
// daemon's size (bench/spawn_bench.cc), and a burst of BackupSize starts a child every few milliseconds.
// Sharing the memory, the child uses system calls only.
//
// The child gets default signal dispositions and an empty signal mask (the daemon ignores SIGPIPE, the child
// must not), SIGKILL as soon as the daemon is gone (so that a hung `find` is not left behind holding the
// daemon's output open), its standard output on `stdout_fd`, a working directory given by descriptor, the
// priority asked for, and the soft limit of open descriptors the daemon was started with
// (open_file_limit.h). Standard input and standard error are the daemon's own.
//
// The kernel sends that SIGKILL when the *thread* that started the child ends, so children are started from
// threads that live as long as the process (the workers), never from the blocking pool's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "cairnshared/error.h"

namespace cairnvault {

// The usual priority, or background priority (background_priority.h) for work that must give way to the
// rsync daemon's writes.
enum class ChildPriority { usual, background };

// Starts `program` (looked up through PATH like execvp when it holds no slash) with `args`, and returns
// once it runs: the error is the system's for a program that cannot be started (or a directory that cannot
// be entered). `directory` -1 keeps the daemon's working directory.
cairnshared::Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                       int stdout_fd, int directory, ChildPriority priority);

}  // namespace cairnvault
