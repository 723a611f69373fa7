// The connection's event source and event loop over a local socket pair (the test plays the server).
#include "connection.h"

#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "dispatcher.h"
#include "runtime/tasks.h"
#include "unit/coro_test.h"

namespace cairnvault {
namespace {

using namespace std::chrono_literals;
using cairnshared::ServerStoragePacket;
using cairnshared::StorageServerPacket;
using Local = asio::local::stream_protocol::socket;
using Connection = ClientConnection<Local>;
// The server's end of the pair: reads what the node writes, writes what the server sends.
using ServerEnd = cairnshared::FramedStream<Local, StorageServerPacket, ServerStoragePacket>;
namespace in = cairnshared::server_storage;
namespace out = cairnshared::storage_server;

// What an event holds, for readable expectations: "PingDue", "Received r1,Received r2", "end", "error: ...".
std::string name(const Connection::Event& event) {
  if (!event) return "error: " + event.error().text;
  if (!*event) return "end";
  std::string text;
  for (const InternalMessage& message : **event) {
    if (!text.empty()) text += ",";
    text += std::visit(
        [](const auto& m) -> std::string {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, message::Received>) return "Received " + m.packet.id.value_or("-");
          if constexpr (std::is_same_v<M, message::Outgoing>) return "Outgoing " + m.packet.id.value_or("-");
          if constexpr (std::is_same_v<M, message::Authenticated>) return "Authenticated";
          if constexpr (std::is_same_v<M, message::Disconnect>) return "Disconnect";
          if constexpr (std::is_same_v<M, message::PingDue>) return "PingDue";
          return "Dispatch";
        },
        message);
  }
  return text;
}

message::Outgoing reply(std::string id) {
  return {StorageServerPacket{std::move(id), out::Pong{}}};
}
ServerStoragePacket ping(std::string id) {
  return {std::move(id), in::Ping{}};
}

struct Link : ::testing::Test {
  asio::io_context io;
  MessageChannel outgoing = MessageChannel::make(io.get_executor());
  MessageChannel control = MessageChannel::make(io.get_executor());
  MessageChannel incoming = MessageChannel::make(io.get_executor());
  SharedReceiver outgoing_rx = std::make_shared<Locked<MessageReceiver>>(std::move(outgoing.receiver));
  SharedReceiver control_rx = std::make_shared<Locked<MessageReceiver>>(std::move(control.receiver));
  HeldMessages held;
  Local node_end{io};
  Local server_end{io};

  void SetUp() override { asio::local::connect_pair(node_end, server_end); }

  static constexpr ConnectionId kId = 2;

  Connection connection(std::chrono::steady_clock::duration ping_period = 1h) {
    return Connection(std::move(node_end), outgoing_rx, control_rx, held, ping_period, kId);
  }

  // Runs the connection's event loop in its own task; `ended` is set when it returns.
  void start_loop(Connection& conn, std::atomic<bool>& ended) {
    spawn(io, [&]() -> awaitable<void> {
      (void)co_await run_connection(conn, incoming.sender);
      ended = true;
    });
  }

  // Closes the server's end and waits until the node's event loop has seen it.
  static awaitable<void> hang_up(ServerEnd& server, const std::atomic<bool>& ended) {
    server.stream().close();
    while (!ended) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  void run(std::function<awaitable<void>()> body) { run_body(io, std::move(body)); }
};

TEST_F(Link, EventSourceTakesOneSourcePerTurnInFixedOrder) {
  run([&]() -> awaitable<void> {
    auto conn = connection();
    ServerEnd server(std::move(server_end));
    const auto r1 = ping("r1"), r2 = ping("r2");
    co_await server.send(r1);
    co_await server.send(r2);
    outgoing.sender.try_send(reply("o1"));
    outgoing.sender.try_send(reply("o2"));
    control.sender.try_send(message::Authenticated{kId});
    control.sender.try_send(message::Disconnect{kId});

    // Unauthenticated: the outgoing channel is not read at all. Control messages come one per turn, the
    // frames that arrived together in one.
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) seen.push_back(name(co_await conn.next()));
    EXPECT_EQ(seen, (std::vector<std::string>{"PingDue", "Authenticated", "Disconnect",
                                              "Received r1,Received r2"}));

    conn.set_authenticated();
    EXPECT_EQ(name(co_await conn.next()), "Outgoing o1,Outgoing o2");
    server.stream().close();
    EXPECT_EQ(name(co_await conn.next()), "end");
    co_await conn.stop();
  });
}

TEST_F(Link, MissedTicksComeBackToBackBeforeAnythingElse) {
  run([&]() -> awaitable<void> {
    auto conn = connection(1ms);
    control.sender.try_send(message::Authenticated{kId});
    // At least 20 ticks fall due while the connection is busy elsewhere.
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(name(co_await conn.next()), "PingDue") << i;
    co_await conn.stop();
  });
}

TEST_F(Link, WaitingWakesForEverySourceAndLosesNothing) {
  // Three producers feed the control channel, the outgoing channel and the socket while the event source
  // waits on all of them; every message must come out exactly once and in its own source's order.
  constexpr int kEach = 300;
  run([&]() -> awaitable<void> {
    auto conn = connection();
    conn.set_authenticated();
    EXPECT_EQ(name(co_await conn.next()), "PingDue");
    ServerEnd server(std::move(server_end));
    auto executor = co_await asio::this_coro::executor;
    spawn(executor, [&]() -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        const auto request = ping(std::to_string(i));
        co_await server.send(request);
        co_await asio::post(executor, asio::use_awaitable);
      }
    });
    spawn(executor, [&]() -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        InternalMessage next = reply(std::to_string(i));
        (void)co_await outgoing.sender.send(std::move(next));
        co_await asio::post(executor, asio::use_awaitable);
      }
    });
    spawn(executor, [&]() -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        (void)co_await control.sender.send(i % 2 ? InternalMessage(message::Authenticated{})
                                                 : InternalMessage(message::Disconnect{}));
        co_await asio::post(executor, asio::use_awaitable);
      }
    });
    int received = 0, outgoing_seen = 0, control_seen = 0;
    while (received + outgoing_seen + control_seen < 3 * kEach) {
      auto event = co_await conn.next();
      CO_ASSERT_TRUE(event && *event);
      for (const auto& message : **event) {
        auto text = name(Connection::Event(Connection::Batch{message}));
        if (text.starts_with("Received ")) {
          EXPECT_EQ(text, "Received " + std::to_string(received++));
        } else if (text.starts_with("Outgoing ")) {
          EXPECT_EQ(text, "Outgoing " + std::to_string(outgoing_seen++));
        } else if (text == "Authenticated" || text == "Disconnect") {
          EXPECT_EQ(text, control_seen++ % 2 ? "Authenticated" : "Disconnect");
        } else {
          ADD_FAILURE() << text;
          co_return;
        }
      }
    }
    co_await conn.stop();
  });
}

TEST_F(Link, ControlMessagesOfAnEarlierConnectionAreDropped) {
  // Log-in answers produced for connection 1, handled by connection 2: neither ends it nor lets it
  // forward the reply waiting from before; its own answers do.
  control.sender.try_send(message::Disconnect{kId - 1});
  control.sender.try_send(message::Authenticated{kId - 1});
  outgoing.sender.try_send(reply("early"));
  run([&]() -> awaitable<void> {
    auto conn = connection();
    ServerEnd server(std::move(server_end));
    std::atomic<bool> ended = false;
    start_loop(conn, ended);
    auto tick = co_await server.next();
    CO_ASSERT_TRUE(tick && *tick);
    EXPECT_TRUE(std::holds_alternative<out::Ping>((**tick).inner));
    // Control messages go before reading: once a request is through, both stale ones were handled.
    const auto request = ping("r1");
    co_await server.send(request);
    auto dispatched = co_await incoming.receiver.receive();
    CO_ASSERT_TRUE(dispatched.has_value());
    const auto& dispatch = std::get<message::Dispatch>(*dispatched);
    EXPECT_EQ(dispatch.packet.id, "r1");
    EXPECT_EQ(dispatch.connection, kId);
    EXPECT_FALSE(conn.authenticated());
    EXPECT_FALSE(ended);

    control.sender.try_send(message::Authenticated{kId});
    auto early = co_await server.next();
    CO_ASSERT_TRUE(early && *early);
    EXPECT_EQ((**early).id, "early");
    control.sender.try_send(message::Disconnect{kId});
    while (!ended) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  });
}

TEST_F(Link, RepliesWaitWhileUnauthenticatedEvenWhenTheOutgoingChannelIsFull) {
  constexpr int kRequests = kChannelCapacity + 5;
  auto config = std::make_shared<cairnshared::Config>();
  DispatchContext context{control.sender, std::make_shared<Locked<RsyncManager>>(*config), outgoing.sender,
                          config};
  run([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto conn = connection();
    ServerEnd server(std::move(server_end));
    std::atomic<bool> ended = false;
    start_loop(conn, ended);
    int dispatched = 0;
    // The main loop: one dispatcher task per message.
    spawn(executor, [&]() -> awaitable<void> {
      while (auto message = co_await incoming.receiver.receive()) {
        ++dispatched;
        spawn(executor, dispatch(std::move(*message), context));
      }
    });
    for (int i = 0; i < kRequests; ++i) {
      const auto request = ping(std::to_string(i));
      co_await server.send(request);
    }
    while (dispatched < kRequests) co_await asio::post(executor, asio::use_awaitable);
    for (int i = 0; i < 100; ++i) co_await asio::post(executor, asio::use_awaitable);
    // Nothing was forwarded, so the channel is full and the last dispatcher tasks wait for room.
    EXPECT_FALSE(outgoing.sender.try_send(reply("probe")));

    const ServerStoragePacket accepted{std::nullopt, in::Auth{cairnshared::success<std::int32_t>(3)}};
    co_await server.send(accepted);
    auto tick = co_await server.next();
    CO_ASSERT_TRUE(tick && *tick);
    EXPECT_TRUE(std::holds_alternative<out::Ping>((**tick).inner));
    std::set<std::string> ids;
    for (int i = 0; i < kRequests; ++i) {
      auto pong = co_await server.next();
      CO_ASSERT_TRUE(pong && *pong);
      EXPECT_TRUE(std::holds_alternative<out::Pong>((**pong).inner));
      ids.insert((**pong).id.value_or(""));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
    co_await hang_up(server, ended);
  });
}

TEST_F(Link, ManyRoundTripsWithTheLoopOnSeveralThreads) {
  // Replies arriving while the event source sets up its wait, on other threads, must neither get lost nor
  // end the connection.
  constexpr int kRoundTrips = 3000;
  auto config = std::make_shared<cairnshared::Config>();
  DispatchContext context{control.sender, std::make_shared<Locked<RsyncManager>>(*config), outgoing.sender,
                          config};
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  run([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto conn = connection();
    conn.set_authenticated();
    ServerEnd server(std::move(server_end));
    std::atomic<bool> ended = false;
    start_loop(conn, ended);
    spawn(executor, [&]() -> awaitable<void> {
      while (auto message = co_await incoming.receiver.receive())
        spawn(executor, dispatch(std::move(*message), context));
    });
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto request = ping(std::to_string(i));
      co_await server.send(request);
      for (;;) {
        auto answer = co_await server.next();
        CO_ASSERT_TRUE(answer && *answer);
        if (std::holds_alternative<out::Pong>((**answer).inner)) {
          CO_ASSERT_TRUE((**answer).id == std::to_string(i));
          break;
        }
      }
    }
    co_await hang_up(server, ended);
  });
  for (auto& thread : threads) thread.join();
}

TEST_F(Link, ReadErrorEndsTheConnectionInAnOrderlyWay) {
  run([&]() -> awaitable<void> {
    auto conn = connection();
    ServerEnd server(std::move(server_end));
    // A frame whose payload has packet tag 11, then a good frame that is never seen.
    const std::uint8_t bad[] = {0, 0, 0, 0, 0, 0, 0, 5, 0, 11, 0, 0, 0};
    co_await asio::async_write(server.stream(), asio::buffer(bad), asio::use_awaitable);
    const auto lost = ping("lost");
    co_await server.send(lost);
    auto ended = co_await run_connection(conn, incoming.sender);
    EXPECT_TRUE(ended.has_value());
    EXPECT_FALSE(incoming.receiver.try_receive().has_value());
  });
}

TEST_F(Link, ClosedIncomingChannelEndsTheConnectionWithAnError) {
  { auto gone = std::move(incoming.receiver); }
  run([&]() -> awaitable<void> {
    auto conn = connection();
    ServerEnd server(std::move(server_end));
    const auto request = ping("x");
    co_await server.send(request);
    auto ended = co_await run_connection(conn, incoming.sender);
    CO_ASSERT_TRUE(!ended.has_value());
    EXPECT_EQ(ended.error().text, "channel closed");
  });
}

}  // namespace
}  // namespace cairnvault
