// The blocking pool: threads started as jobs block, up to the limit, and gone again once idle; stopping drops
// the jobs that wait and lets the running ones end.
#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cairnvault {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until released, recording the order they started in and their thread's name.
struct HeldJobs {
  std::latch release{1};
  std::mutex mutex;
  std::vector<int> started;
  std::vector<std::string> names;

  BlockingPool::Job job(int number) {
    return [this, number] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mutex);
        started.push_back(number);
        names.emplace_back(name);
      }
      release.wait();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return started.size();
  }
  bool wait_for_count(std::size_t n) {
    for (int i = 0; i < 1000 && count() < n; ++i) std::this_thread::sleep_for(5ms);
    return count() >= n;
  }
};

std::atomic<int> threads_started{0};

TEST(BlockingPool, GrowsForBlockedJobsUpToItsLimitThenQueuesAndIdlesOut) {
  threads_started = 0;
  BlockingPool pool("held", 3, 50ms, [] { ++threads_started; });
  HeldJobs held;
  for (int i = 0; i < 5; ++i) pool.submit(held.job(i));
  ASSERT_TRUE(held.wait_for_count(3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(held.count(), 3u) << "two jobs wait for a free thread";
  EXPECT_EQ(pool.threads(), 3u);

  held.release.count_down();
  pool.wait_idle();
  std::sort(held.started.begin(), held.started.end());
  EXPECT_EQ(held.started, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto& name : held.names) EXPECT_EQ(name, "held");
  EXPECT_EQ(threads_started.load(), 3);

  pool.join();  // returns once every idle thread has ended by itself
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, StopDropsWaitingJobsAndLetsTheRunningOneEnd) {
  BlockingPool pool("held", 1, 10s);
  HeldJobs held;
  for (int i = 0; i < 3; ++i) pool.submit(held.job(i));
  ASSERT_TRUE(held.wait_for_count(1));
  pool.stop();
  pool.submit(held.job(9));
  held.release.count_down();
  pool.join();
  EXPECT_EQ(held.started, std::vector<int>{0});
}

}  // namespace
}  // namespace cairnvault
