// The connection over a local socket pair (the test plays the server): what it writes, in what order, what
// reaches the incoming channel, what stays in HeldMessages, and why it ends.
#include "connection/connection.h"

#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "cairnshared/transport/bincode_codec.h"
#include "dispatcher.h"
#include "runtime/tasks.h"
#include "unit/coro_test.h"
#include "unit/manual_clock.h"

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

message::Outgoing reply(std::string id) {
  return {StorageServerPacket{std::move(id), out::Pong{}}};
}
ServerStoragePacket ping(std::string id) {
  return {std::move(id), in::Ping{}};
}

struct Link : ::testing::Test {
  asio::io_context io;
  OutgoingChannel outgoing = OutgoingChannel::make(io.get_executor());
  ControlChannel control = ControlChannel::make(io.get_executor());
  IncomingChannel incoming = IncomingChannel::make(io.get_executor());
  // Lent to each connection in turn, as the network task does.
  WriterSources sources{std::move(control.receiver), std::move(outgoing.receiver)};
  HeldMessages& held = sources.held;
  // Why the connection that start_loop ran ended.
  std::optional<ConnectionEnd> end;
  ManualClock clock;
  Local node_end{io};
  Local server_end{io};

  void SetUp() override { asio::local::connect_pair(node_end, server_end); }

  static constexpr ConnectionId kId = 2;

  Connection connection(std::chrono::steady_clock::duration ping_period = 1h) {
    return Connection(std::move(node_end), sources, ping_period, kId, clock);
  }

  // Runs the connection's reader and writer in their own task; `end`, then `ended`, are set when it returns.
  void start_loop(Connection& conn, std::atomic<bool>& ended) {
    spawn(io, [&]() -> awaitable<void> {
      end = co_await conn.run(incoming.sender);
      ended = true;
    });
  }

  // Closes the server's end and waits until the node's connection has seen it and ended.
  static awaitable<void> hang_up(ServerEnd& server, const std::atomic<bool>& ended) {
    server.stream().close();
    while (!ended) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  void run(std::function<awaitable<void>()> body) { run_body(io, std::move(body)); }
};

TEST_F(Link, PingFirstThenRepliesOnceAuthenticatedAndRequestsInOrder) {
  control.sender.try_send(message::Authenticated{kId});
  outgoing.sender.try_send(reply("o1"));
  outgoing.sender.try_send(reply("o2"));
  run([&]() -> awaitable<void> {
    auto conn = connection();
    ServerEnd server(std::move(server_end));
    const auto r1 = ping("r1"), r2 = ping("r2");
    co_await server.send(r1);
    co_await server.send(r2);
    std::atomic<bool> ended = false;
    start_loop(conn, ended);

    std::vector<std::string> written;
    for (int i = 0; i < 3; ++i) {
      auto packet = co_await server.next();
      CO_ASSERT_TRUE(packet && *packet);
      written.push_back(std::holds_alternative<out::Ping>((**packet).inner) ? "Ping"
                                                                            : (**packet).id.value_or("-"));
    }
    EXPECT_EQ(written, (std::vector<std::string>{"Ping", "o1", "o2"}));
    for (const char* id : {"r1", "r2"}) {
      auto dispatched = co_await incoming.receiver.receive();
      CO_ASSERT_TRUE(dispatched.has_value());
      const auto& dispatch = *dispatched;
      EXPECT_EQ(dispatch.packet.id, id);
      EXPECT_EQ(dispatch.connection, kId);
    }
    co_await hang_up(server, ended);
    EXPECT_TRUE(std::holds_alternative<connection_end::ServerClosed>(end.value()));
    EXPECT_FALSE(held.control || held.outgoing);
  });
}

TEST_F(Link, ControlMessagesGoBeforeReplies) {
  // The log-in is accepted and then refused before the waiting replies have their turn: the connection
  // ends having written its ping only, and the replies stay in their channel for the next connection.
  control.sender.try_send(message::Authenticated{kId});
  control.sender.try_send(message::Disconnect{kId});
  outgoing.sender.try_send(reply("o1"));
  outgoing.sender.try_send(reply("o2"));
  run([&]() -> awaitable<void> {
    ServerEnd server(std::move(server_end));
    {
      auto conn = connection();
      auto ended = co_await conn.run(incoming.sender);
      EXPECT_TRUE(std::holds_alternative<connection_end::LoginRefused>(ended));
      EXPECT_TRUE(conn.authenticated());
    }
    auto tick = co_await server.next();
    CO_ASSERT_TRUE(tick && *tick);
    EXPECT_TRUE(std::holds_alternative<out::Ping>((**tick).inner));
    auto end = co_await server.next();
    EXPECT_FALSE(end.has_value());
    EXPECT_FALSE(held.control || held.outgoing);
    auto waiting = sources.outgoing.try_receive();
    CO_ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->packet.id, "o1");
  });
}

TEST_F(Link, MissedTicksComeBackToBackBeforeAnythingElse) {
  run([&]() -> awaitable<void> {
    auto conn = connection(1min);
    ServerEnd server(std::move(server_end));
    std::atomic<bool> ended = false;
    start_loop(conn, ended);
    auto first = co_await server.next();
    CO_ASSERT_TRUE(first && *first);
    EXPECT_TRUE(std::holds_alternative<out::Ping>((**first).inner));
    // The log-in is answered and a reply waits while 20 ticks fall due: the missed ticks are written first,
    // one after the other, then the reply.
    control.sender.try_send(message::Authenticated{kId});
    outgoing.sender.try_send(reply("late"));
    clock.advance(20min);
    for (int i = 0; i < 20; ++i) {
      auto packet = co_await server.next();
      CO_ASSERT_TRUE(packet && *packet);
      EXPECT_TRUE(std::holds_alternative<out::Ping>((**packet).inner)) << i;
    }
    auto packet = co_await server.next();
    CO_ASSERT_TRUE(packet && *packet);
    EXPECT_TRUE(std::holds_alternative<out::Pong>((**packet).inner));
    EXPECT_EQ((**packet).id, "late");
    co_await hang_up(server, ended);
  });
}

TEST_F(Link, WaitingWakesForEverySourceAndLosesNothing) {
  // Three producers feed the control channel, the outgoing channel and the socket while the connection
  // waits on all of them; every message must come out exactly once and in its own source's order.
  constexpr int kEach = 300;
  run([&]() -> awaitable<void> {
    auto conn = connection();
    conn.set_authenticated();
    ServerEnd server(std::move(server_end));
    std::atomic<bool> ended = false;
    start_loop(conn, ended);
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
        message::Outgoing next = reply(std::to_string(i));
        (void)co_await outgoing.sender.send(std::move(next));
        co_await asio::post(executor, asio::use_awaitable);
      }
    });
    bool control_sent = false;
    spawn(executor, [&]() -> awaitable<void> {
      // Answers to another connection's log-in: each is taken and dropped.
      for (int i = 0; i < kEach; ++i) {
        (void)co_await control.sender.send(i % 2 ? ControlMessage(message::Authenticated{})
                                                 : ControlMessage(message::Disconnect{}));
        co_await asio::post(executor, asio::use_awaitable);
      }
      control_sent = true;
    });
    int pongs = 0;
    while (pongs < kEach) {
      auto packet = co_await server.next();
      CO_ASSERT_TRUE(packet && *packet);
      if (std::holds_alternative<out::Ping>((**packet).inner)) continue;
      EXPECT_EQ((**packet).id, std::to_string(pongs++));
    }
    for (int i = 0; i < kEach; ++i) {
      auto dispatched = co_await incoming.receiver.receive();
      CO_ASSERT_TRUE(dispatched.has_value());
      EXPECT_EQ(dispatched->packet.id, std::to_string(i));
    }
    while (!control_sent) co_await asio::post(executor, asio::use_awaitable);
    // Behind every other control message: it ends the connection only once they are all taken.
    control.sender.try_send(message::Disconnect{kId});
    while (!ended) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_TRUE(std::holds_alternative<connection_end::LoginRefused>(end.value()));
    EXPECT_FALSE(sources.control.try_receive().has_value());
    EXPECT_FALSE(held.control || held.outgoing);
  });
}

TEST_F(Link, RepliesArrivingAsConnectionsEndAreWrittenOnceAndInOrder) {
  // A reply arrives just as the server hangs up, connection after connection: it is written by the
  // connection that took it, or kept and written first by the next one; none is lost or written twice.
  constexpr int kConnections = 200;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  run([&]() -> awaitable<void> {
    std::vector<std::string> written;
    for (int i = 0; i < kConnections; ++i) {
      Local node(io), server_socket(io);
      asio::local::connect_pair(node, server_socket);
      ServerEnd server(std::move(server_socket));
      {
        Connection conn(std::move(node), sources, 1h, kId + i, clock);
        conn.set_authenticated();
        std::atomic<bool> ended = false;
        start_loop(conn, ended);
        auto tick = co_await server.next();
        CO_ASSERT_TRUE(tick && *tick);
        // The channel still buffers: the end of the last connection left it as it was.
        CO_ASSERT_TRUE(outgoing.sender.try_send(reply(std::to_string(i))));
        server.stream().shutdown(Local::shutdown_send);
        while (!ended) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      while (auto packet = co_await server.next()) {
        CO_ASSERT_TRUE(*packet);
        if (std::holds_alternative<out::Pong>((**packet).inner))
          written.push_back((**packet).id.value_or(""));
      }
    }
    if (held.outgoing) written.push_back(held.outgoing->packet.id.value_or(""));
    while (auto waiting = sources.outgoing.try_receive()) written.push_back(waiting->packet.id.value_or(""));
    std::vector<std::string> expected;
    for (int i = 0; i < kConnections; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(written, expected);
  });
  for (auto& thread : threads) thread.join();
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
    // Both stale answers are taken off the channel, and handled, before the connection waits again.
    while (sources.control.raw().ready())
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const auto request = ping("r1");
    co_await server.send(request);
    auto dispatched = co_await incoming.receiver.receive();
    CO_ASSERT_TRUE(dispatched.has_value());
    const auto& dispatch = *dispatched;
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
    EXPECT_TRUE(std::holds_alternative<connection_end::LoginRefused>(end.value()));
  });
}

TEST_F(Link, RepliesWaitWhileUnauthenticatedEvenWhenTheOutgoingChannelIsFull) {
  constexpr int kRequests = kChannelCapacity + 5;
  auto config = std::make_shared<cairnshared::Config>();
  auto guard = std::make_shared<DiskGuard>(*config);
  DispatchContext context{control.sender,  std::make_shared<Locked<RsyncManager>>(*config, guard),
                          outgoing.sender, config,
                          &clock,          guard};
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

TEST_F(Link, ManyRoundTripsWithTheConnectionOnSeveralThreads) {
  // Replies arriving while the writer sets up its wait, on other threads, must neither get lost nor end the
  // connection.
  constexpr int kRoundTrips = 3000;
  auto config = std::make_shared<cairnshared::Config>();
  auto guard = std::make_shared<DiskGuard>(*config);
  DispatchContext context{control.sender,  std::make_shared<Locked<RsyncManager>>(*config, guard),
                          outgoing.sender, config,
                          &clock,          guard};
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
    auto ended = co_await conn.run(incoming.sender);
    EXPECT_TRUE(std::holds_alternative<connection_end::ReadFailed>(ended));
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
    auto ended = co_await conn.run(incoming.sender);
    const auto* closed = std::get_if<connection_end::IncomingClosed>(&ended);
    CO_ASSERT_TRUE(closed != nullptr);
    EXPECT_EQ(closed->error.text, "channel closed");
  });
}

}  // namespace
}  // namespace cairnvault
