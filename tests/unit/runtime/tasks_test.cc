// Tasks and blocking jobs: a job that throws is an error value, never an exception in the awaiting task.
#include "runtime/tasks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace cairnvault
