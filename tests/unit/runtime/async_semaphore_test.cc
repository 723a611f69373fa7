// The asynchronous semaphore: units handed out in the order of asking, a large request not overtaken, one
// larger than the capacity served alone, permits that grow without waiting, and waiters that hold no thread.
#include "runtime/async_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/tasks.h"

namespace cairnvault {
namespace {

struct Semaphore : ::testing::Test {
  asio::io_context io;
  std::vector<std::string> order;
  std::vector<std::unique_ptr<AsyncSemaphore::Permit>> held;

  // A task that takes `units`, notes its name and keeps the permit in `held`.
  void take(AsyncSemaphore& semaphore, std::string name, std::size_t units) {
    spawn(io, [this, &semaphore, name, units]() -> awaitable<void> {
      auto acquiring = semaphore.acquire(units);
      auto permit = co_await std::move(acquiring);
      order.push_back(name);
      held.push_back(std::make_unique<AsyncSemaphore::Permit>(std::move(permit)));
    });
    settle();
  }
  // Runs what is ready (the io_context stops whenever it runs out of work).
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST_F(Semaphore, HandsUnitsOutInOrderAndALargeRequestIsNotOvertaken) {
  AsyncSemaphore semaphore(10);
  take(semaphore, "a", 6);
  take(semaphore, "b", 6);  // waits: 4 free
  take(semaphore, "c", 1);  // would fit, but b asked first
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  EXPECT_EQ(semaphore.waiting(), 2u);
  EXPECT_EQ(semaphore.available(), 4u);

  held[0]->release();
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(semaphore.available(), 3u);
  held.clear();
  EXPECT_EQ(semaphore.available(), 10u);
}

TEST_F(Semaphore, ARequestLargerThanTheCapacityRunsAloneAndMayGrowPastIt) {
  AsyncSemaphore semaphore(10);
  take(semaphore, "small", 3);
  take(semaphore, "huge", 1000);  // served as the whole capacity, once everything is free
  take(semaphore, "after", 1);
  EXPECT_EQ(order, (std::vector<std::string>{"small"}));
  held[0]->release();
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"small", "huge"}));
  AsyncSemaphore::Permit& huge = *held[1];
  EXPECT_EQ(huge.units(), 10u);
  EXPECT_TRUE(huge.try_resize(1000));  // alone: no one else could be admitted anyway
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_TRUE(huge.try_resize(4));  // shrinking gives back, and the next in line comes in
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"small", "huge", "after"}));
  EXPECT_EQ(semaphore.available(), 5u);
}

TEST_F(Semaphore, PermitsGrowOnlyIntoFreeUnitsAndNeverWait) {
  AsyncSemaphore semaphore(10);
  take(semaphore, "a", 4);
  take(semaphore, "b", 4);
  AsyncSemaphore::Permit& a = *held[0];
  EXPECT_TRUE(a.try_resize(6));
  EXPECT_FALSE(a.try_resize(7));  // only 0 free now
  EXPECT_EQ(a.units(), 6u);
  EXPECT_EQ(semaphore.available(), 0u);

  // A permit moved or dropped gives its units back exactly once.
  AsyncSemaphore::Permit moved = std::move(a);
  EXPECT_EQ(a.units(), 0u);
  a.release();
  EXPECT_EQ(semaphore.available(), 0u);
  moved.release();
  EXPECT_EQ(semaphore.available(), 6u);
  EXPECT_TRUE(AsyncSemaphore::Permit{}.try_resize(0));
  EXPECT_FALSE(AsyncSemaphore::Permit{}.try_resize(1));
}

TEST(AsyncSemaphore, NeverMoreHoldersThanTheCapacityAcrossThreads) {
  // 200 tasks on 8 threads, each holding one of 3 units while it yields a few times.
  asio::thread_pool pool(8);
  AsyncSemaphore semaphore(3);
  std::atomic<int> inside{0}, most{0}, done{0};
  for (int i = 0; i < 200; ++i) {
    spawn(pool, [&]() -> awaitable<void> {
      auto acquiring = semaphore.acquire(1);
      auto permit = co_await std::move(acquiring);
      const int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      for (int k = 0; k < 5; ++k)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --inside;
      ++done;
    });
  }
  pool.join();
  EXPECT_EQ(done.load(), 200);
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(semaphore.available(), 3u);
}

TEST(AsyncSemaphore, APermitMayOutliveItsSemaphore) {
  asio::io_context io;
  AsyncSemaphore::Permit kept;
  {
    AsyncSemaphore semaphore(2);
    spawn(io, [&]() -> awaitable<void> {
      auto acquiring = semaphore.acquire(2);
      kept = co_await std::move(acquiring);
    });
    io.run();
  }
  EXPECT_EQ(kept.units(), 2u);
  kept.release();
}

}  // namespace
}  // namespace cairnvault
