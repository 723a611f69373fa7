// One connection to the backup server after its TLS handshake: the framed stream, the ping timer, the
// authenticated flag and the event source, plus the event loop that handles what the source yields.
//
// The event source asks its sources in a fixed order at every turn and yields what the first one that has
// something holds: a due ping tick, one control message, the replies waiting on the outgoing channel (only
// once authenticated), the packets of every complete frame in the receive buffer. Only when none has
// anything does it sleep, on one wake-up signal. After each batch of replies the reader has a turn first,
// so that the server's requests (its Pings) are read while a burst of replies is written. Each source that
// must be waited on has at most one operation in flight, started when the source is found empty and left
// running across turns until it completes: the ping timer, a receive on each channel, a read of the socket.
// Each completion stores what it brought and sets the wake-up signal. A message received that way is kept in
// HeldMessages, which outlive the connection (like the channels), and is handed out at its channel's place in
// the order before the channel is read again: nothing taken off a channel is ever lost. A read is started
// only when the buffer holds no complete frame, so the buffer holds at most one partial frame plus one read.
// When the connection ends, its operations are cancelled and waited for (`stop`).
//
// The connection uses the two receivers alone for its whole life: it holds their locks from the start.
//
// Generic over the byte stream so that tests run it over a local socket pair; the daemon uses TLS.
#pragma once

#include <malloc.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cairnshared/storage/packets.h"
#include "cairnshared/transport/bincode_codec.h"
#include "internal_message.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "runtime/async_mutex.h"
#include "texts.h"

namespace cairnvault {

using SharedReceiver = std::shared_ptr<Locked<MessageReceiver>>;

// Messages taken off the control and outgoing channels but not handed out yet (see above).
struct HeldMessages {
  std::optional<InternalMessage> control;
  std::optional<InternalMessage> outgoing;
};

// At most this many replies are taken off the outgoing channel in one turn, and written together.
inline constexpr std::size_t kMaxRepliesPerTurn = 256;
// A send or receive buffer that grew beyond this for a large packet is given back once it is empty, and
// with it the memory that malloc keeps of the packet: a node that answered one big listing would hold that
// memory for ever.
inline constexpr std::size_t kLargeBuffer = 1 << 20;

template <class Stream>
class ClientConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using Framed =
      cairnshared::FramedStream<Stream, cairnshared::ServerStoragePacket, cairnshared::StorageServerPacket>;
  // What one source had ready (never empty): one PingDue, one control message, the waiting replies or the
  // packets read. Or the reader's error, or nullopt once the server has closed the stream cleanly.
  using Batch = std::vector<InternalMessage>;
  using Event = cairnshared::Result<std::optional<Batch>>;
  using Strand = asio::strand<asio::any_io_executor>;

  // The first ping tick is due at once. `id` tells this connection's control messages from stale ones.
  ClientConnection(Stream stream, SharedReceiver outgoing, SharedReceiver control, HeldMessages& held,
                   Clock::duration ping_period, ConnectionId id)
      : framed_(std::move(stream)),
        outgoing_(std::move(outgoing)),
        control_(std::move(control)),
        outgoing_lock_(outgoing_->mutex.try_lock()),
        control_lock_(control_->mutex.try_lock()),
        held_(held),
        strand_(asio::make_strand(framed_.stream().get_executor())),
        ping_timer_(strand_),
        wake_timer_(strand_, Clock::time_point::max()),
        ping_period_(ping_period),
        next_ping_(Clock::now()),
        id_(id) {}

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  ConnectionId id() const { return id_; }
  void set_authenticated() { authenticated_ = true; }
  bool authenticated() const { return authenticated_; }
  // Where the event source and every completion of its operations run.
  const Strand& strand() const { return strand_; }

  // Writes one packet and waits until it is written.
  awaitable<cairnshared::Result<void>> send(const cairnshared::StorageServerPacket& packet) {
    return framed_.send(packet);
  }

  // Encodes a packet behind those queued before it, written by the next flush(); a large one is written
  // at once, behind what is queued, window by window.
  awaitable<cairnshared::Result<void>> queue(const cairnshared::StorageServerPacket& packet) {
    if (framed_.queue(packet)) co_return cairnshared::Result<void>{};
    co_return co_await framed_.send_windowed(packet);
  }
  std::size_t queued() const { return framed_.buffered_to_send(); }

  // Writes everything queued, then gives back the memory of a large write.
  awaitable<cairnshared::Result<void>> flush() {
    auto written = co_await framed_.flush();
    if (written && framed_.release_send_buffer(kLargeBuffer)) ::malloc_trim(0);
    co_return written;
  }

  awaitable<Event> next() {
    for (;;) {
      // Ticks missed while busy come back to back: each turn moves the deadline by one period only.
      if (Clock::now() >= next_ping_) {
        next_ping_ += ping_period_;
        co_return one(message::PingDue{});
      }
      if (control_lock_) {
        if (auto message = take(*control_, held_.control, control_in_flight_))
          co_return one(std::move(*message));
      }
      // After a batch of replies the reader has its turn: what the server sent meanwhile (its Pings among
      // it) is handed on before the next batch, and a read is kept in flight while replies are written.
      if (std::exchange(reader_turn_, false) && !read_in_flight_ && !reader_error_) {
        Batch packets = decode_buffered();
        if (!packets.empty()) co_return Event(std::move(packets));
        start_read();
      }
      if (authenticated_ && outgoing_lock_) {
        if (auto first = take(*outgoing_, held_.outgoing, outgoing_in_flight_)) {
          reader_turn_ = true;
          co_return replies(std::move(*first));
        }
      }
      if (!read_in_flight_) {
        if (reader_error_) co_return std::unexpected(*std::exchange(reader_error_, std::nullopt));
        Batch packets = decode_buffered();
        if (!packets.empty()) co_return Event(std::move(packets));
        if (reader_error_) co_return std::unexpected(*std::exchange(reader_error_, std::nullopt));
        if (reader_ended_) {
          auto item = framed_.end_of_stream();
          if (!item) co_return Event(std::nullopt);
          if (!*item) co_return std::unexpected(std::move(item->error()));
          co_return one(message::Received{std::move(**item)});
        }
      }
      start_waits();
      co_await sleep();
    }
  }

  // Cancels the operations in flight and waits until each has completed; the connection may be destroyed
  // afterwards. What a receive brought before its cancellation is kept in HeldMessages.
  awaitable<void> stop() {
    stopping_ = true;
    boost::system::error_code ignored;
    framed_.stream().lowest_layer().cancel(ignored);
    ping_timer_.cancel();
    control_cancel_.emit(asio::cancellation_type::terminal);
    outgoing_cancel_.emit(asio::cancellation_type::terminal);
    while (tick_in_flight_ || read_in_flight_ || control_in_flight_ || outgoing_in_flight_) co_await sleep();
  }

 private:
  static Event one(InternalMessage message) {
    Batch batch;
    batch.push_back(std::move(message));
    return Event(std::move(batch));
  }

  // The first reply and whatever else waits behind it, up to kMaxRepliesPerTurn, and up to the first large
  // one: a large reply is a turn of its own, so that pings and reading are not held up behind several.
  Event replies(InternalMessage first) {
    Batch batch;
    batch.push_back(std::move(first));
    while (batch.size() < kMaxRepliesPerTurn && !outgoing_in_flight_ && !is_large(batch.back())) {
      auto more = outgoing_->value.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    return Event(std::move(batch));
  }

  static bool is_large(const InternalMessage& message) {
    const auto* reply = std::get_if<message::Outgoing>(&message);
    return reply && reply->hold && reply->hold->place.units() > 0;
  }

  // Every complete frame in the buffer. A frame that does not decode ends the batch; its error is the
  // next event, so the packets before it are handed on first.
  Batch decode_buffered() {
    Batch packets;
    while (auto item = framed_.decode_buffered()) {
      if (!*item) {
        reader_error_ = std::move(item->error());
        break;
      }
      packets.push_back(message::Received{std::move(**item)});
    }
    if (framed_.receive_capacity() > kLargeBuffer && framed_.release_receive_buffer(kLargeBuffer)) {
      ::malloc_trim(0);
    }
    return packets;
  }

  // A held message first, then the channel. Not the channel while a receive is in flight: the message that
  // receive has taken (its completion may still be on its way) goes before any still in the channel.
  static std::optional<InternalMessage> take(Locked<MessageReceiver>& channel,
                                             std::optional<InternalMessage>& held, bool in_flight) {
    if (held) return std::exchange(held, std::nullopt);
    if (in_flight) return std::nullopt;
    return channel.value.try_receive();
  }

  void start_waits() {
    if (stopping_) return;
    if (!tick_in_flight_) {
      tick_in_flight_ = true;
      ping_timer_.expires_at(next_ping_);
      ping_timer_.async_wait(asio::bind_executor(strand_, [this](boost::system::error_code) {
        tick_in_flight_ = false;
        wake();
      }));
    }
    if (control_lock_) start_receive(*control_, held_.control, control_in_flight_, control_cancel_);
    if (authenticated_ && outgoing_lock_) {
      start_receive(*outgoing_, held_.outgoing, outgoing_in_flight_, outgoing_cancel_);
    }
    start_read();
  }

  void start_read() {
    if (!stopping_ && !read_in_flight_ && !reader_ended_ && !reader_error_) {
      read_in_flight_ = true;
      framed_.stream().async_read_some(
          framed_.read_room(),
          asio::bind_executor(strand_, [this](boost::system::error_code ec, std::size_t n) {
            read_in_flight_ = false;
            auto read = framed_.commit_read(ec, n);
            if (read && *read == 0) reader_ended_ = true;
            // A read cancelled because the connection ends is no event.
            if (!read && !stopping_) reader_error_ = std::move(read.error());
            wake();
          }));
    }
  }

  void start_receive(Locked<MessageReceiver>& channel, std::optional<InternalMessage>& held, bool& in_flight,
                     asio::cancellation_signal& cancel) {
    if (in_flight || held || channel.value.senders_gone()) return;
    in_flight = true;
    channel.value.raw().async_receive(asio::bind_cancellation_slot(
        cancel.slot(),
        asio::bind_executor(strand_, [this, &channel, &held, &in_flight](
                                         boost::system::error_code ec, std::optional<InternalMessage> value) {
          in_flight = false;
          if (!ec) {
            if (value) {
              held = std::move(value);
            } else {
              channel.value.mark_ended();  // every sender is gone
            }
          }
          wake();
        })));
  }

  void wake() {
    woken_ = true;
    wake_timer_.cancel();
  }

  // Until wake() is called, unless it was called since the last sleep.
  awaitable<void> sleep() {
    if (!woken_) co_await wake_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    woken_ = false;
  }

  Framed framed_;
  SharedReceiver outgoing_;
  SharedReceiver control_;
  std::optional<AsyncMutex::Guard> outgoing_lock_;
  std::optional<AsyncMutex::Guard> control_lock_;
  HeldMessages& held_;
  Strand strand_;
  asio::steady_timer ping_timer_;
  asio::steady_timer wake_timer_;
  asio::cancellation_signal control_cancel_;
  asio::cancellation_signal outgoing_cancel_;
  Clock::duration ping_period_;
  Clock::time_point next_ping_;
  ConnectionId id_;
  bool authenticated_ = false;
  bool woken_ = false;
  bool stopping_ = false;
  bool tick_in_flight_ = false;
  bool control_in_flight_ = false;
  bool outgoing_in_flight_ = false;
  bool read_in_flight_ = false;
  bool reader_turn_ = false;
  bool reader_ended_ = false;
  std::optional<cairnshared::Error> reader_error_;
};

namespace detail {

// Handles the connection's events until one ends it; see run_connection.
template <class Stream>
awaitable<cairnshared::Result<void>> handle_events(ClientConnection<Stream>& connection,
                                                   const MessageSender& incoming) {
  auto& log = logs::network();
  const cairnshared::StorageServerPacket ping{std::nullopt, cairnshared::storage_server::Ping{}};
  for (;;) {
    auto event = co_await connection.next();
    if (!event) {
      log.info(texts::kLogConnectionEnded, event.error().text);
      metrics::connection_ended(metrics::End::read_error, event.error().text);
      co_return cairnshared::Result<void>{};
    }
    if (!*event) co_return cairnshared::Result<void>{};
    // Packets to write are queued as they come and written together at the end of the batch, in one
    // write; a batch of replies larger than a socket's worth is written as it goes.
    for (InternalMessage& message : **event) {
      if (auto* received = std::get_if<message::Received>(&message)) {
        if (log.should_log(spdlog::level::debug))
          log.debug("Got packet {}", cairnshared::render(received->packet));
        InternalMessage dispatch = message::Dispatch{std::move(received->packet), connection.id()};
        if (auto sent = co_await incoming.send(std::move(dispatch)); !sent) co_return sent;
      } else if (auto* outgoing = std::get_if<message::Outgoing>(&message)) {
        if (log.should_log(spdlog::level::debug))
          log.debug("sending packet {}", cairnshared::render(outgoing->packet));
        if (auto queued = co_await connection.queue(outgoing->packet); !queued) co_return queued;
        // The reply's memory goes as soon as it is encoded.
        { auto encoded = std::move(outgoing->packet); }
        if (connection.queued() >= cairnshared::kSendHighWaterMark) {
          if (auto written = co_await connection.flush(); !written) co_return written;
        }
      } else if (auto* accepted = std::get_if<message::Authenticated>(&message)) {
        if (accepted->connection == connection.id()) {
          connection.set_authenticated();
          metrics::stage(metrics::Stage::logged_in);
        } else {
          log.debug("log-in answer of an earlier connection dropped");
        }
      } else if (auto* refused = std::get_if<message::Disconnect>(&message)) {
        if (refused->connection == connection.id()) {
          log.debug("forced disconnect");
          metrics::connection_ended(metrics::End::refused, "the server refused the log-in");
          co_return cairnshared::Result<void>{};
        }
        log.debug("log-in answer of an earlier connection dropped");
      } else if (std::holds_alternative<message::PingDue>(message)) {
        if (auto queued = co_await connection.queue(ping); !queued) co_return queued;
      }
    }
    if (auto written = co_await connection.flush(); !written) co_return written;
  }
}

template <class Stream>
awaitable<cairnshared::Result<void>> run_on_strand(ClientConnection<Stream>& connection,
                                                   const MessageSender& incoming) {
  cairnshared::Result<void> ended;
  std::exception_ptr failure;
  try {
    ended = co_await handle_events(connection, incoming);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await connection.stop();
  if (failure) std::rethrow_exception(failure);
  co_return ended;
}

}  // namespace detail

// Handles the connection's events until one ends it, then stops the connection's operations. Success: the
// server closed the stream, a read failed (logged here), or a Disconnect for this connection arrived.
// Error: a packet could not be written, or the incoming channel is closed. Control messages of other
// connections are dropped.
template <class Stream>
awaitable<cairnshared::Result<void>> run_connection(ClientConnection<Stream>& connection,
                                                    const MessageSender& incoming) {
  auto events = detail::run_on_strand(connection, incoming);
  co_return co_await asio::co_spawn(connection.strand(), std::move(events), asio::use_awaitable);
}

}  // namespace cairnvault
