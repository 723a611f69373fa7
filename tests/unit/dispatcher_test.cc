// The dispatcher: the log-in answer, Ping/Pong, replies carrying the request's id, a closed outgoing channel,
// and the endpoint manager's lock held until the reply is handed on.
#include <gtest/gtest.h>

#include <filesystem>

#include "dispatcher.h"
#include "logging/logging.h"
#include "runtime/tasks.h"
#include "unit/coro_test.h"
#include "unit/log_capture.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

using cairnshared::ServerStoragePacket;
namespace in = cairnshared::server_storage;
namespace out = cairnshared::storage_server;

// What came out of the channels, as text: "Authenticated for 5", "Pong id=7", ...
std::string describe(const ControlMessage& message) {
  if (const auto* accepted = std::get_if<message::Authenticated>(&message))
    return "Authenticated for " + std::to_string(accepted->connection);
  return "Disconnect for " + std::to_string(std::get<message::Disconnect>(message).connection);
}
std::string describe(const message::Outgoing& outgoing) {
  const auto& packet = outgoing.packet;
  std::string text = packet.inner.index() == 9 ? "Pong" : "reply " + std::to_string(packet.inner.index());
  return text + " id=" + packet.id.value_or("none");
}

struct Dispatcher : ::testing::Test {
  asio::io_context io;
  TempDir dir;
  std::shared_ptr<cairnshared::Config> config = [this] {
    auto c = std::make_shared<cairnshared::Config>();
    c->backup_dir = dir.str();
    c->rsync.modules_dir = dir.str();
    c->rsync.secrets_dir = dir.str();
    return c;
  }();
  ControlChannel control = ControlChannel::make(io.get_executor());
  OutgoingChannel outgoing = OutgoingChannel::make(io.get_executor());
  std::shared_ptr<DiskGuard> guard = std::make_shared<DiskGuard>(*config);
  DispatchContext context{control.sender,  std::make_shared<Locked<RsyncManager>>(*config, guard),
                          outgoing.sender, config,
                          &real_clock(),   guard};
  LogCapture logs{{&logs::main()}};

  // Dispatches the messages, each in its own task as the main loop does, and runs until all are done.
  void dispatch_all(std::vector<message::Dispatch> messages) {
    for (auto& message : messages) spawn(io, dispatch(std::move(message), context));
    io.run();
    io.restart();
  }

  template <class T>
  std::vector<std::string> drain(Receiver<T>& receiver) {
    std::vector<std::string> seen;
    while (auto message = receiver.try_receive()) seen.push_back(describe(*message));
    return seen;
  }
};

// A packet as read by connection 5.
message::Dispatch request(std::optional<std::string> id, cairnshared::ServerStorageInner inner) {
  return message::Dispatch{ServerStoragePacket{std::move(id), std::move(inner)}, 5};
}

TEST_F(Dispatcher, EachServerMessageGivesItsControlMessageReplyOrNothing) {
  struct Case {
    std::string name;
    message::Dispatch message;
    std::vector<std::string> control;
    std::vector<std::string> outgoing;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"accepted log-in",
       request(std::nullopt, in::Auth{cairnshared::success<std::int32_t>(-4)}),
       {"Authenticated for 5"},
       {},
       {}},
      {"refused log-in with text",
       request("1", in::Auth{cairnshared::failure<std::int32_t>("bad password")}),
       {"Disconnect for 5"},
       {},
       {"cairnvault|error|Auth failed! with message = bad password"}},
      {"refused log-in without text",
       request(std::nullopt, in::Auth{cairnshared::failure<std::int32_t>(std::nullopt)}),
       {"Disconnect for 5"},
       {},
       {"cairnvault|error|Auth failed! with message = <empty>"}},
      {"ping with id", request("7", in::Ping{}), {}, {"Pong id=7"}, {}},
      {"ping without id", request(std::nullopt, in::Ping{}), {}, {"Pong id=none"}, {}},
      {"ping with empty id", request("", in::Ping{}), {}, {"Pong id="}, {}},
      {"pong", request("9", in::Pong{}), {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = logs.lines().size();
    dispatch_all({c.message});
    EXPECT_EQ(drain(control.receiver), c.control);
    EXPECT_EQ(drain(outgoing.receiver), c.outgoing);
    auto lines = logs.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.log);
  }
}

TEST_F(Dispatcher, TwoRequestsWithOneIdGetTwoRepliesWithThatId) {
  dispatch_all({request("same", in::Ping{}), request("same", in::Ping{})});
  EXPECT_EQ(drain(outgoing.receiver), (std::vector<std::string>{"Pong id=same", "Pong id=same"}));
}

TEST_F(Dispatcher, RepliesAreDroppedWithAnErrorLineWhenTheNetworkTaskIsGone) {
  { auto gone = std::move(outgoing.receiver); }
  dispatch_all({request("1", in::Ping{}), request("2", in::StorageInfo{})});
  auto lines = logs.lines();
  auto dropped = std::count(lines.begin(), lines.end(),
                            "cairnvault|error|Unable to send packet to server! error = channel closed");
  EXPECT_EQ(dropped, 2);
}

TEST_F(Dispatcher, EndpointRequestsHoldTheManagersLockUntilTheirReplyIsHandedOn) {
  auto small = OutgoingChannel::make(io.get_executor(), 1);  // room for one reply
  context.outgoing = small.sender;
  run_body(io, [&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto held = context.rsync->mutex.try_lock();
    CO_ASSERT_TRUE(held);
    const in::RemoveRsyncEndpoint removal{"m"};
    spawn(executor, dispatch(request("endpoint", removal), context));
    spawn(executor, dispatch(request("ping", in::Ping{}), context));

    // Other requests do not wait for the lock.
    auto first = co_await small.receiver.receive();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(describe(*first), "Pong id=ping");

    // With the channel full, the endpoint request keeps the lock while its reply waits for room.
    const message::Outgoing blocker{{"blocker", out::Pong{}}};
    CO_ASSERT_TRUE(small.sender.try_send(blocker));
    held->release();  // handed straight to the waiting request
    // The request hands its work to the blocking pool within a few turns here; once the pool is idle again
    // its completion is queued here, and the next turn finds the request waiting for room, the lock held.
    for (int i = 0; i < 10; ++i) co_await asio::post(executor, asio::use_awaitable);
    blocking_pool().wait_idle();
    for (int i = 0; i < 10; ++i) {
      co_await asio::post(executor, asio::use_awaitable);
      CO_ASSERT_TRUE(!context.rsync->mutex.try_lock());
    }

    auto blocked = small.receiver.try_receive();
    CO_ASSERT_TRUE(blocked);
    EXPECT_EQ(describe(*blocked), "Pong id=blocker");
    while (!context.rsync->mutex.try_lock()) co_await asio::post(executor, asio::use_awaitable);
    // The lock came free only once the reply was on the channel.
    auto answer = small.receiver.try_receive();
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "reply 2 id=endpoint");
  });
}

TEST_F(Dispatcher, EndpointRequestsRunInTheOrderTheyArrivedWhicheverTaskStartsFirst) {
  const in::CreateRsyncEndpoint create{{"m", "d"}, {"user", "secret"}};
  const in::RemoveRsyncEndpoint remove{"m"};
  // The main loop calls dispatch in arrival order; here the second task is the first to run.
  auto first = dispatch(request("create", create), context);
  auto second = dispatch(request("remove", remove), context);
  spawn(io, std::move(second));
  io.poll();
  spawn(io, std::move(first));
  io.run();
  EXPECT_EQ(drain(outgoing.receiver), (std::vector<std::string>{"reply 1 id=create", "reply 2 id=remove"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m.conf"));
}

}  // namespace
}  // namespace cairnvault
