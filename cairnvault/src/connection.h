// One connection to the backup server after its TLS handshake: the framed stream, the ping timer, the
// authenticated flag and the event source, plus the event loop that handles what the source yields.
//
// The event source asks its sources in a fixed order at every turn and yields the first that has
// something: a due ping tick, the control channel, the outgoing channel (only once authenticated), the
// framed reader. Only when none has anything does it wait on all of them at once. Waiting on a channel
// takes a message off it; a message taken while another source won the wake-up is kept in HeldMessages,
// which outlive the connection (like the channels), and is handed out at that channel's place in the order
// before the channel is read again. Nothing taken off a channel is ever lost.
//
// Generic over the byte stream so that tests run it over a local socket pair; the daemon uses TLS.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/parallel_group.hpp>

#include "async_mutex.h"
#include "cairnshared/storage/packets.h"
#include "cairnshared/transport/bincode_codec.h"
#include "internal_message.h"
#include "logging.h"
#include "node_metrics.h"

namespace cairnvault {

using SharedReceiver = std::shared_ptr<Locked<MessageReceiver>>;

// Messages taken off the control and outgoing channels but not handed out yet (see above).
struct HeldMessages {
  std::optional<InternalMessage> control;
  std::optional<InternalMessage> outgoing;
};

template <class Stream>
class ClientConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using Framed =
      cairnshared::FramedStream<Stream, cairnshared::ServerStoragePacket, cairnshared::StorageServerPacket>;
  // A message, the reader's error, or nullopt once the server has closed the stream cleanly.
  using Event = cairnshared::Result<std::optional<InternalMessage>>;

  // The first ping tick is due at once.
  ClientConnection(Stream stream, SharedReceiver outgoing, SharedReceiver control, HeldMessages& held,
                   Clock::duration ping_period)
      : framed_(std::move(stream)),
        outgoing_(std::move(outgoing)),
        control_(std::move(control)),
        held_(held),
        strand_(asio::make_strand(framed_.stream().get_executor())),
        ping_timer_(strand_),
        ping_period_(ping_period),
        next_ping_(Clock::now()) {}

  void set_authenticated() { authenticated_ = true; }
  bool authenticated() const { return authenticated_; }

  // Writes one packet and waits until it is written.
  awaitable<cairnshared::Result<void>> send(const cairnshared::StorageServerPacket& packet) {
    return framed_.send(packet);
  }

  // The event source runs on the connection's strand, like every operation of its waits: Asio hands a
  // group's cancellation to a co_spawned operation through its executor, and only from inside that same
  // strand is it delivered at once rather than queued behind the operation's own completion (a queued
  // one reaches a finished operation's freed state).
  awaitable<Event> next() { return asio::co_spawn(strand_, next_on_strand(), asio::use_awaitable); }

 private:
  awaitable<Event> next_on_strand() {
    for (;;) {
      // Ticks missed while busy come back to back: each turn moves the deadline by one period only.
      if (Clock::now() >= next_ping_) {
        next_ping_ += ping_period_;
        co_return Event(message::PingDue{});
      }
      if (auto message = take(*control_, held_.control)) co_return Event(std::move(message));
      if (authenticated_) {
        if (auto message = take(*outgoing_, held_.outgoing)) co_return Event(std::move(message));
      }
      if (auto item = framed_.decode_buffered()) co_return received(std::move(*item));
      if (reader_error_) co_return std::unexpected(*std::exchange(reader_error_, std::nullopt));
      if (reader_ended_) {
        auto item = framed_.end_of_stream();
        if (!item) co_return Event(std::nullopt);
        co_return received(std::move(*item));
      }
      co_await wait();
    }
  }

  static Event received(cairnshared::Result<cairnshared::ServerStoragePacket> item) {
    if (!item) return std::unexpected(std::move(item.error()));
    return Event(message::Received{std::move(*item)});
  }

  // A held message first, then the channel; a busy lock passes on without waiting.
  static std::optional<InternalMessage> take(Locked<MessageReceiver>& channel,
                                             std::optional<InternalMessage>& held) {
    auto guard = channel.mutex.try_lock();
    if (!guard) return std::nullopt;
    if (held) return std::exchange(held, std::nullopt);
    return channel.value.try_receive();
  }

  static bool can_wait_on(Locked<MessageReceiver>& channel, const std::optional<InternalMessage>& held) {
    return !held && !channel.value.senders_gone();
  }

  // Sleeps until a source may have something. Every operation of the group runs on the connection's
  // strand and stores what it got before the group ends, so whichever wins, nothing is dropped.
  awaitable<void> wait() {
    using Op = decltype(asio::co_spawn(strand_, std::declval<awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    ops.push_back(asio::co_spawn(strand_, wait_for_tick(), asio::deferred));
    if (can_wait_on(*control_, held_.control)) {
      ops.push_back(asio::co_spawn(strand_, hold_next(*control_, held_.control), asio::deferred));
    }
    if (authenticated_ && can_wait_on(*outgoing_, held_.outgoing)) {
      ops.push_back(asio::co_spawn(strand_, hold_next(*outgoing_, held_.outgoing), asio::deferred));
    }
    ops.push_back(asio::co_spawn(strand_, read_more(), asio::deferred));
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    for (auto& error : errors) {
      if (error) rethrow_unless_cancelled(error);
    }
  }

  // An operation that the group cancelled before its coroutine ran at all (another one completed first)
  // ends with operation_aborted without having started: it took nothing, so that is no failure. The
  // operations catch their own errors; anything else is a real exception.
  static void rethrow_unless_cancelled(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
  }

  awaitable<void> wait_for_tick() {
    ping_timer_.expires_at(next_ping_);
    co_await ping_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  static awaitable<void> hold_next(Locked<MessageReceiver>& channel, std::optional<InternalMessage>& held) {
    auto [ec, value] = co_await channel.value.raw().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: nothing was taken
    if (!value) {
      channel.value.mark_ended();  // every sender is gone
      co_return;
    }
    held = std::move(*value);
  }

  awaitable<void> read_more() {
    auto read = co_await framed_.fill();
    if (read) {
      if (*read == 0) reader_ended_ = true;
      co_return;
    }
    // A read cancelled because another source woke us is no event; what it read is in the buffer.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    reader_error_ = std::move(read.error());
  }

  Framed framed_;
  SharedReceiver outgoing_;
  SharedReceiver control_;
  HeldMessages& held_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer ping_timer_;
  Clock::duration ping_period_;
  Clock::time_point next_ping_;
  bool authenticated_ = false;
  bool reader_ended_ = false;
  std::optional<cairnshared::Error> reader_error_;
};

// Handles the connection's events until one ends it. Success: the server closed the stream, a read
// failed (logged here), or a Disconnect arrived. Error: a packet could not be written, or the incoming
// channel is closed.
template <class Stream>
awaitable<cairnshared::Result<void>> run_connection(ClientConnection<Stream>& connection,
                                                    const MessageSender& incoming) {
  auto& log = logs::network();
  const cairnshared::StorageServerPacket ping{std::nullopt, cairnshared::storage_server::Ping{}};
  for (;;) {
    auto event = co_await connection.next();
    if (!event) {
      log.info("an error occurred while processing messages; error = {}", event.error().text);
      metrics::connection_ended(metrics::End::read_error, event.error().text);
      co_return cairnshared::Result<void>{};
    }
    if (!*event) co_return cairnshared::Result<void>{};
    InternalMessage& message = **event;
    cairnshared::Result<void> handled;
    if (auto* received = std::get_if<message::Received>(&message)) {
      if (log.should_log(spdlog::level::debug))
        log.debug("Got packet {}", cairnshared::render(received->packet));
      // Named, not a temporary: g++ 12 destroys some temporaries of a co_await expression twice.
      InternalMessage dispatch = message::Dispatch{std::move(received->packet)};
      handled = co_await incoming.send(std::move(dispatch));
    } else if (auto* outgoing = std::get_if<message::Outgoing>(&message)) {
      if (log.should_log(spdlog::level::debug))
        log.debug("sending packet {}", cairnshared::render(outgoing->packet));
      handled = co_await connection.send(outgoing->packet);
    } else if (std::holds_alternative<message::Authenticated>(message)) {
      connection.set_authenticated();
      metrics::stage(metrics::Stage::logged_in);
    } else if (std::holds_alternative<message::Disconnect>(message)) {
      log.debug("forced disconnect");
      metrics::connection_ended(metrics::End::refused, "the server refused the log-in");
      co_return cairnshared::Result<void>{};
    } else if (std::holds_alternative<message::PingDue>(message)) {
      handled = co_await connection.send(ping);
    }
    if (!handled) co_return handled;
  }
}

}  // namespace cairnvault
