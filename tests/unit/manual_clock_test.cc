// The tests' manual clock: a wait ends only once the clock is moved past its deadline, and the clock and the
// io_context that runs its waits may go in either order, a wait still under way or not.
#include "unit/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "runtime/tasks.h"

namespace cairnvault {
namespace {

using std::chrono::hours;

TEST(ManualClock, AWaitEndsOnlyOnceTheClockIsMovedPastItsDeadline) {
  asio::io_context io;
  ManualClock clock;
  int ended = 0;
  for (const auto span : {hours(1), hours(3)}) {
    spawn(io, [&clock, &ended, span]() -> awaitable<void> {
      co_await clock.wait_for(span);
      ++ended;
    });
  }
  io.poll();
  EXPECT_EQ(clock.waits_begun(), 2u);
  EXPECT_EQ(clock.waiting(), 2u);

  clock.advance(hours(2));
  EXPECT_EQ(clock.waiting(), 1u);
  io.poll();
  EXPECT_EQ(ended, 1);

  clock.advance(hours(1));
  io.poll();
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(clock.waiting(), 0u);
}

// Either order, with a wait under way on the clock and, the second time, another one that is due but has not
// resumed yet: the sanitizer builds see that nothing is touched once it is gone.
TEST(ManualClock, TheIoContextMayGoFirst) {
  auto clock = std::make_unique<ManualClock>();
  {
    asio::io_context io;
    spawn(io, [&clock]() -> awaitable<void> { co_await clock->wait_for(hours(1)); });
    io.poll();
    ASSERT_EQ(clock->waiting(), 1u);
  }
  EXPECT_EQ(clock->waiting(), 0u);
  clock->advance(hours(2));
  clock.reset();
}

TEST(ManualClock, TheClockMayGoFirst) {
  asio::io_context io;
  bool ended = false;
  {
    ManualClock clock;
    spawn(io, [&clock]() -> awaitable<void> { co_await clock.wait_for(hours(3)); });
    spawn(io, [&clock, &ended]() -> awaitable<void> {
      co_await clock.wait_for(hours(1));
      ended = true;
    });
    io.poll();
    clock.advance(hours(2));
  }
  io.poll();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace cairnvault
