// The bounded channel: a send fails once the receiver is gone; the stream ends after the last sender.
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/tasks.h"

namespace cairnvault {
namespace {

TEST(Channel, LastSenderDroppedEndsStreamAfterBufferedValues) {
  asio::io_context io;
  std::vector<int> got;
  bool ended = false;
  {
    auto [sender, receiver] = ChannelPair<int>::make(io.get_executor(), 4);
    auto copy = sender;
    ASSERT_TRUE(sender.try_send(1));
    ASSERT_TRUE(copy.try_send(2));
    spawn(io, [&, r = std::move(receiver)]() mutable -> awaitable<void> {
      while (auto v = co_await r.receive()) got.push_back(*v);
      ended = true;
    });
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended);  // one copy still alive
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, SendFailsWithChannelClosedOnceReceiverIsGone) {
  asio::io_context io;
  std::string text;
  auto pair = std::make_unique<ChannelPair<int>>(ChannelPair<int>::make(io.get_executor(), 4));
  auto sender = pair->sender;
  pair.reset();
  spawn(io, [&]() -> awaitable<void> {
    auto sent = co_await sender.send(5);
    text = sent ? "ok" : sent.error().text;
  });
  io.run();
  EXPECT_EQ(text, "channel closed");
}

}  // namespace
}  // namespace cairnvault
