// The bounded channel: a send fails once the receiver is gone; the stream ends after the last sender, or when
// the receiver ends it.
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

TEST(Channel, TheReceiverEndsTheStreamAfterTheBufferedValuesThoughSendersLive) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "a receive waits" : "no receive waits");
    asio::io_context io;
    auto pair = ChannelPair<int>::make(io.get_executor(), 4);
    ASSERT_TRUE(pair.sender.try_send(1));
    std::vector<int> got;
    bool ended = false;
    auto receive_all = [&]() -> awaitable<void> {
      while (auto v = co_await pair.receiver.receive()) got.push_back(*v);
      ended = true;
    };
    if (waiting) {
      spawn(io, receive_all());
      io.run_for(std::chrono::milliseconds(20));
      io.restart();
    }
    pair.receiver.end();
    if (!waiting) spawn(io, receive_all());
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, (std::vector<int>{1}));
  }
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

TEST(Channel, InterruptEndsAWaitingReceiveAndLeavesTheChannelBuffering) {
  asio::io_context io;
  auto pair = ChannelPair<int>::make(io.get_executor(), 4);
  auto& sender = pair.sender;
  auto& receiver = pair.receiver;
  std::vector<boost::system::error_code> ends;
  auto wait_once = [&]() -> awaitable<void> {
    auto [ec, value] = co_await receiver.raw().async_receive(asio::as_tuple(asio::use_awaitable));
    ends.push_back(ec);
  };
  spawn(io, wait_once());
  io.run_for(std::chrono::milliseconds(20));
  receiver.interrupt();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], Receiver<int>::kInterrupted);
  // Room for every value again, and a marker left by an interrupt that found no receive is skipped.
  receiver.interrupt();
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(sender.try_send(i)) << i;
  EXPECT_EQ(receiver.try_receive(), 1);
  std::vector<int> got;
  spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i) got.push_back(*co_await receiver.receive());
  });
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
}

// A send that must not be cut short is started only when the channel is full: until then the value stays
// with the caller, whole.
TEST(Channel, TrySendOrKeepLeavesTheValueWhenTheChannelIsFull) {
  asio::io_context io;
  auto [sender, receiver] = ChannelPair<std::string>::make(io.get_executor(), 1);
  std::string first = "first", second = "second";
  EXPECT_TRUE(sender.try_send_or_keep(first));
  EXPECT_FALSE(sender.try_send_or_keep(second));
  EXPECT_EQ(second, "second");
  EXPECT_EQ(receiver.try_receive(), "first");
  EXPECT_TRUE(sender.try_send_or_keep(second));
  EXPECT_EQ(receiver.try_receive(), "second");
}

}  // namespace
}  // namespace cairnvault
