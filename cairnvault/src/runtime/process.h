// A child process started without a shell whose standard output is read line by line on the calling task's
// executor, so that no worker thread blocks on the child.
//
// The child is started by spawn_child (spawn_child.h: default signals, killed when the daemon goes, the
// daemon's standard input and error). The exit is awaited through a pidfd, so only this child is reaped and
// no SIGCHLD handler is needed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cairnshared/error.h"
#include "runtime/asio.h"
#include "runtime/spawn_child.h"

namespace cairnvault {

class Process {
 public:
  // Starts `program` (looked up through PATH when it holds no slash) with `args`, in the directory
  // `directory` (a descriptor; -1: the daemon's own), at `priority`. The error is the system's error for a
  // program that cannot be started.
  static cairnshared::Result<Process> start(const asio::any_io_executor& executor, const std::string& program,
                                            const std::vector<std::string>& args, int directory = -1,
                                            ChildPriority priority = ChildPriority::usual);

  // Calls `on_line` with each line of the output (without its line feed and a carriage return before it)
  // until the output ends or `on_line` answers false. A failing read is the error, and a line that is not
  // UTF-8 the error "stream did not contain valid UTF-8".
  awaitable<cairnshared::Result<void>> read_lines(std::function<bool(std::string_view)> on_line);

  // Closes our end of the output and waits for the child to end. Gives the exit status as text:
  // "exit status: 1", or "signal: 9 (SIGKILL)" for a child ended by a signal.
  awaitable<cairnshared::Result<std::string>> wait();

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  // A child that was not waited for is not killed; it is reaped in the background once it ends.
  ~Process();

 private:
  Process(pid_t pid, asio::posix::stream_descriptor output, asio::posix::stream_descriptor exit,
          int exit_error);

  pid_t pid_;
  bool waited_ = false;
  asio::posix::stream_descriptor output_;
  asio::posix::stream_descriptor exit_;  // the pidfd; readable once the child has ended
  int exit_error_;                       // errno of pidfd_open when there is no pidfd
};

}  // namespace cairnvault
