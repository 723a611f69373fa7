// When a queued backup whose removal failed may be tried again, and which rows count as failing.
#include "removal/removal_retries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace cairnvault {
namespace {

using namespace std::chrono_literals;

const Clock::Steady::time_point t0{};

TEST(RemovalRetries, PauseDoublesWithEveryFailureUpToTheLongestAndOnlyTheFailedRowWaits) {
  RemovalRetries retries(1min, 1h);
  EXPECT_TRUE(retries.due(7, t0)) << "a row that never failed";
  const std::vector<std::chrono::minutes> expected = {1min, 2min, 4min, 8min, 16min, 32min, 60min, 60min};
  Clock::Steady::time_point now = t0;
  for (const auto pause : expected) {
    EXPECT_EQ(retries.failed(7, now), pause);
    EXPECT_FALSE(retries.due(7, now + pause - 1s));
    EXPECT_TRUE(retries.due(7, now + pause));
    now += pause;
  }
  EXPECT_TRUE(retries.due(8, t0)) << "the others never wait";
  EXPECT_EQ(retries.failing(), 1u);

  // Once it is gone, a new failure starts again from the first pause.
  retries.forget(7);
  EXPECT_EQ(retries.failing(), 0u);
  EXPECT_TRUE(retries.due(7, now));
  EXPECT_EQ(retries.failed(7, now), 1min);

  // A first pause longer than the longest is cut to it.
  RemovalRetries odd(2h, 1h);
  EXPECT_EQ(odd.failed(1, t0), 1h);
}

TEST(RemovalRetries, ReadsOneRowMoreThanWaitAndForgetsRowsNoLongerQueued) {
  RemovalRetries retries(1min, 1h);
  EXPECT_EQ(retries.rows_to_read(), 1);
  for (std::int64_t id : {3, 5, 9}) retries.failed(id, t0);
  EXPECT_EQ(retries.rows_to_read(), 4);
  EXPECT_EQ(retries.failing(), 3u);

  const std::vector<std::int64_t> queued = {1, 5, 9, 12};  // 3 was deleted by someone else
  retries.keep_only(queued);
  EXPECT_EQ(retries.failing(), 2u);
  EXPECT_TRUE(retries.due(3, t0));
  EXPECT_FALSE(retries.due(5, t0));
  EXPECT_FALSE(retries.due(9, t0));
}

}  // namespace
}  // namespace cairnvault
