// Starting children: what they inherit, how the program is found, and that they do not outlive the thread
// (the daemon) that started them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/spawn_child.h"
#include "runtime/unique_fd.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

// Runs the child to its end and gives its standard output.
std::string output_of(const std::string& program, const std::vector<std::string>& args, int directory = -1,
                      ChildPriority priority = ChildPriority::usual) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  auto pid = spawn_child(program, args, ends[1], directory, priority);
  ::close(ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(ends[0]);
  EXPECT_TRUE(pid) << pid.error().text;
  if (pid) ::waitpid(*pid, nullptr, 0);
  return out;
}

TEST(SpawnChild, StartsWithDefaultSignalsInTheGivenDirectory) {
  TempDir dir;
  const auto saved = ::signal(SIGPIPE, SIG_IGN);  // as the daemon has it
  const std::string status = output_of("sh", {"-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status; pwd"},
                                       UniqueFd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY)).get());
  ::signal(SIGPIPE, saved);
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n" + dir.str() + "\n");
}

TEST(SpawnChild, FindsTheProgramAsExecvpDoes) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  std::ofstream(dir / "a/tool") << "#!/bin/sh\necho not executable\n";
  std::ofstream(dir / "b/tool") << "#!/bin/sh\necho from b\n";
  fs::permissions(dir / "b/tool", fs::perms::owner_all);
  const char* saved = std::getenv("PATH");
  const std::string path = saved ? saved : "";
  ::setenv("PATH", ((dir / "a").native() + ":" + (dir / "b").native()).c_str(), 1);
  EXPECT_EQ(output_of("tool", {}), "from b\n");
  ::setenv("PATH", (dir / "a").c_str(), 1);
  auto denied = spawn_child("tool", {}, STDERR_FILENO, -1, ChildPriority::usual);
  ::setenv("PATH", (dir / "nothing").c_str(), 1);
  auto missing = spawn_child("tool", {}, STDERR_FILENO, -1, ChildPriority::usual);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text, "Permission denied (os error 13)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  const UniqueFd file(::open((dir / "b/tool").c_str(), O_PATH | O_CLOEXEC));
  auto directory = spawn_child("true", {}, STDERR_FILENO, file.get(), ChildPriority::usual);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "Not a directory (os error 20)");
}

// Background work gives way on the CPU (SCHED_IDLE, nice 10) and on the disk (the idle I/O class); the
// usual priority is the daemon's own.
TEST(SpawnChild, RunsAtThePriorityAskedFor) {
  const std::string nice_and_policy = "cut -d' ' -f19,41 /proc/self/stat";
  EXPECT_EQ(output_of("sh", {"-c", nice_and_policy + "; ionice"}, -1, ChildPriority::background),
            "10 5\nidle\n");
  EXPECT_EQ(
      output_of("sh", {"-c", nice_and_policy}, -1, ChildPriority::usual),
      std::to_string(::getpriority(PRIO_PROCESS, 0)) + " " + std::to_string(::sched_getscheduler(0)) + "\n");
}

// The kernel kills the child when the thread that started it ends, as it does when the daemon ends.
TEST(SpawnChild, EndsWithTheThreadThatStartedIt) {
  pid_t child = -1;
  std::thread([&] {
    auto pid = spawn_child("sleep", {"600"}, STDERR_FILENO, -1, ChildPriority::usual);
    ASSERT_TRUE(pid) << pid.error().text;
    child = *pid;
  }).join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace cairnvault
