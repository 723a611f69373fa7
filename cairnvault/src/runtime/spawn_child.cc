#include "runtime/spawn_child.h"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "runtime/background_priority.h"
#include "runtime/open_file_limit.h"

extern char** environ;

// glibc's own clone: a thread sanitizer's build interposes `clone` with one made for fork-like children,
// whose bookkeeping a child that shares the daemon's memory would do in the daemon's place.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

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

// The limit as the prlimit64 system call takes it, on every architecture.
struct Limit64 {
  std::uint64_t soft;
  std::uint64_t hard;
};

// Everything the child needs, made before it starts; `error` is the child's answer.
struct ChildPlan {
  char* const* argv;
  char* const* paths;
  std::size_t path_count;
  char* const* envp;
  int stdout_fd;
  int directory;
  bool background;
  int io_priority;
  int cpu_policy;
  bool restore_limit;
  Limit64 open_files;
  pid_t parent;
  int error;  // set by the child when it cannot become the program
};

// The kernel's sigaction for SIG_DFL (0) with no flags and an empty mask is all zeros, whatever the
// architecture orders its fields in; sized for the largest of them.
struct DefaultAction {
  unsigned long words[8];
};
// The kernel's signal set: the bits of the signals 1 to _NSIG - 1.
constexpr std::size_t kKernelSignalSetBytes = (_NSIG - 1) / 8;

// The child's side, on its own stack but in the daemon's memory: raw system calls only (no library call
// that a sanitizer interposes, no sanitizer bookkeeping), and nothing written but `plan->error`. All
// signals are blocked from the start (the parent blocked them), so no handler of the daemon runs here;
// they are set to their defaults before the mask is emptied.
#define CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

[[noreturn]] CHILD_CODE void give_up(ChildPlan* plan, int error) {
  plan->error = error;
  for (;;) ::syscall(SYS_exit_group, 127);
}

CHILD_CODE int become_program(void* argument) {
  auto* plan = static_cast<ChildPlan*>(argument);
  const DefaultAction default_action{};
  for (int signal = 1; signal < _NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP)
      ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, kKernelSignalSetBytes);
  }
  const std::uint64_t no_signals[2] = {0, 0};
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, no_signals, nullptr, kKernelSignalSetBytes);
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The daemon went before the signal was set: nobody is left to wait for the program.
  if (::syscall(SYS_getppid) != plan->parent) give_up(plan, ESRCH);
  if (plan->background) {
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, plan->io_priority);
    ::syscall(SYS_setpriority, PRIO_PROCESS, 0, kBackgroundNice);
    const sched_param no_priority{};
    ::syscall(SYS_sched_setscheduler, 0, plan->cpu_policy, &no_priority);
  }
  if (plan->restore_limit) ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &plan->open_files, nullptr);
  if (plan->directory >= 0 && ::syscall(SYS_fchdir, plan->directory) != 0) give_up(plan, errno);
  const long redirected = plan->stdout_fd == STDOUT_FILENO
                              ? ::syscall(SYS_fcntl, STDOUT_FILENO, F_SETFD, 0)
                              : ::syscall(SYS_dup3, plan->stdout_fd, STDOUT_FILENO, 0);
  if (redirected < 0) give_up(plan, errno);
  // As execvp: a path that cannot hold the program is passed over, "no permission" remembered.
  int error = ENOENT;
  bool denied = false;
  for (std::size_t i = 0; i < plan->path_count; ++i) {
    ::syscall(SYS_execve, plan->paths[i], plan->argv, plan->envp);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
               errno != ETIMEDOUT) {
      error = errno;
      break;
    }
  }
  give_up(plan, denied && error == ENOENT ? EACCES : error);
}

#undef CHILD_CODE

// The child's stack; its frames are a few hundred bytes.
constexpr std::size_t kChildStackBytes = 64 * 1024;

}  // namespace

cairnshared::Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                       int stdout_fd, int directory, ChildPriority priority) {
  std::vector<std::string> paths = candidates(program);
  std::vector<char*> path_pointers;
  for (std::string& path : paths) path_pointers.push_back(path.data());
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  ChildPlan plan{
      .argv = argv.data(),
      .paths = path_pointers.data(),
      .path_count = path_pointers.size(),
      .envp = environ,
      .stdout_fd = stdout_fd,
      .directory = directory,
      .background = priority == ChildPriority::background,
      .io_priority = background_io_priority(),
      .cpu_policy = background_cpu_policy(),
      .restore_limit = false,
      .open_files = {},
      .parent = ::getpid(),
      .error = 0,
  };
  if (const rlimit* limit = open_file_limit_for_children()) {
    plan.restore_limit = true;
    plan.open_files = {limit->rlim_cur, limit->rlim_max};
  }

  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(cairnshared::os_error(errno));
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // CLONE_VFORK: this thread waits until the child has become the program or given up.
  const pid_t pid = ::__clone(&become_program, static_cast<char*>(stack) + kChildStackBytes,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, kChildStackBytes);
  if (pid < 0) return std::unexpected(cairnshared::os_error(clone_error));
  if (plan.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(cairnshared::os_error(plan.error));
  }
  return pid;
}

}  // namespace cairnvault
