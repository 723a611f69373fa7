#include "runtime/spawn_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/background_priority.h"
#include "runtime/open_file_limit.h"

extern char** environ;

namespace cairnvault {
namespace {

// Where execvp looks for a program without a slash: PATH's entries in order (an empty one is the working
// directory), or the system's default search path.
std::vector<std::string> candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string entries = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> found;
  for (std::size_t start = 0; start <= entries.size();) {
    std::size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    const std::string directory = entries.substr(start, end - start);
    found.push_back((directory.empty() ? "." : directory) + "/" + program);
    start = end + 1;
  }
  return found;
}

// Tells the parent why the child could not become the program, and ends the child.
[[noreturn]] void fail_in_child(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side: system calls only.
[[noreturn]] void become(char* const* argv, const std::vector<char*>& paths, int stdout_fd, int directory,
                         ChildPriority priority, pid_t parent, int report) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the daemon went before the signal was set
  if (priority == ChildPriority::background) lower_to_background_priority();
  restore_open_file_limit_in_child();
  if (directory >= 0 && ::fchdir(directory) != 0) fail_in_child(report, errno);
  if (::dup2(stdout_fd, STDOUT_FILENO) < 0) fail_in_child(report, errno);
  // As execvp: a path that cannot hold the program is passed over, "no permission" remembered.
  int error = ENOENT;
  bool denied = false;
  for (char* path : paths) {
    ::execve(path, argv, environ);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
               errno != ETIMEDOUT) {
      error = errno;
      break;
    }
  }
  fail_in_child(report, denied && error == ENOENT ? EACCES : error);
}

}  // namespace

cairnshared::Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                       int stdout_fd, int directory, ChildPriority priority) {
  // Everything the child needs is made here, before the fork.
  std::vector<std::string> paths = candidates(program);
  std::vector<char*> path_pointers;
  for (std::string& path : paths) path_pointers.push_back(path.data());
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The child reports a failure to start through this pipe; its end closes unwritten once the program runs.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(cairnshared::os_error(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    become(argv.data(), path_pointers, stdout_fd, directory, priority, parent, report[1]);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(cairnshared::os_error(fork_error));
  }
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == sizeof error) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(cairnshared::os_error(error));
  }
  return pid;
}

}  // namespace cairnvault
