// Tasks and blocking jobs: a job that throws is an error value, never an exception in the awaiting task;
// background jobs run at background priority, the others at the usual one.
#include "runtime/tasks.h"

#include <linux/ioprio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>

#include "runtime/background_priority.h"

namespace cairnvault {
namespace {

TEST(RunBlocking, ThrowingJobBecomesBackgroundTaskFailed) {
  asio::io_context io;
  std::string text;
  spawn(io, [&]() -> awaitable<void> {
    auto r = co_await run_blocking([]() -> cairnshared::Result<int> { throw std::runtime_error("x"); });
    text = r ? "ok" : r.error().text;
  });
  io.run();
  EXPECT_EQ(text, "background task failed");
}

// The calling thread's scheduling policy, nice value and I/O priority.
using Priority = std::tuple<int, int, long>;
cairnshared::Result<Priority> own_priority() {
  return Priority{::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, 0),
                  ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0)};
}

TEST(RunGently, RunsAtBackgroundPriorityAndRunBlockingAtTheUsual) {
  const Priority usual = *own_priority();
  asio::io_context io;
  cairnshared::Result<Priority> gentle = cairnshared::fail("not run"), blocking = gentle;
  spawn(io, [&]() -> awaitable<void> {
    gentle = co_await run_gently(own_priority);
    blocking = co_await run_blocking(own_priority);
  });
  io.run();
  ASSERT_TRUE(gentle && blocking);
  EXPECT_EQ(*gentle, Priority(SCHED_IDLE, kBackgroundNice, background_io_priority()));
  EXPECT_EQ(*blocking, usual);
}

}  // namespace
}  // namespace cairnvault
