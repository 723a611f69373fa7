// The asynchronous mutex: turns granted in the order asked, across threads, and a dropped ticket passes on.
#include "runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tasks.h"

namespace cairnvault {
namespace {

TEST(AsyncMutex, GrantsInOrderOfAskingAcrossThreads) {
  asio::thread_pool pool(8);
  AsyncMutex mutex;
  std::vector<int> order;
  std::mutex order_mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  std::atomic<int> asked{0};
  for (int i = 0; i < 32; ++i) {
    // Ask strictly one after the other, so the order of asking is known.
    spawn(pool, [&, i]() -> awaitable<void> {
      auto lock = mutex.lock();
      asked++;
      auto guard = co_await std::move(lock);
      std::lock_guard g(order_mutex);
      order.push_back(i);
    });
    while (asked.load() != i + 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  first.reset();
  pool.join();
  ASSERT_EQ(order.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(order[i], i);
}

TEST(AsyncMutex, TicketsGrantInOrderOfReservingAndDroppedOnesPassTheirTurnOn) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  auto first = mutex.reserve();
  std::optional<AsyncMutex::Ticket> dropped_in_queue(mutex.reserve());
  auto second = mutex.reserve();
  // Later tasks start waiting first; a plain lock() asked now queues behind every ticket.
  auto take = [&](std::string name, AsyncMutex::Ticket ticket) -> awaitable<void> {
    auto guard = co_await ticket.acquire();
    order.push_back(name);
  };
  auto plain = [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back("plain");
  };
  spawn(io, plain());
  spawn(io, take("second", std::move(second)));
  io.poll();
  dropped_in_queue.reset();
  spawn(io, take("first", std::move(first)));
  io.poll();
  EXPECT_TRUE(order.empty());
  holder.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "plain"}));

  // A ticket dropped once the lock had come to it frees the lock.
  io.restart();
  auto granted = mutex.reserve();
  EXPECT_FALSE(mutex.try_lock());
  { auto gone = std::move(granted); }
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace cairnvault
