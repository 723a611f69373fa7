#include "connection/connection.h"

#include <malloc.h>

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "cairnshared/transport/bincode_codec.h"
#include "connection/network.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"

namespace cairnvault {

using cairnshared::Result;

namespace {

// Why a step or a coroutine ended the connection; nullopt when it did not: a step after which the connection
// goes on, or a coroutine that the other one's end cancelled.
using Ending = std::optional<ConnectionEnd>;

// Whether the connection's end has cancelled the coroutine whose cancellation state this is. The reader and
// the writer ask before every wait that the end should cut short (a wait begun after the cancellation would
// not see it) and after every wait that may have completed with something just as the cancellation came:
// nothing more is taken off a channel then. (A plain function on the state, fetched once per coroutine:
// asked for every reply, it must cost no coroutine frame.)
bool ending(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Waits until the connection's end cancels it: the place in a wait of a source that has nothing to give.
awaitable<void> until_cancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A held message first, then one from the channel if one is waiting.
template <class T>
std::optional<T> take(Receiver<T>& channel, std::optional<T>& held) {
  if (held) return std::exchange(held, std::nullopt);
  return channel.try_receive();
}

// Waits for one message of a channel and keeps it in `kept`, also when the wait is cancelled in the same
// instant: the writer takes it from there, or the next connection does. The cancellation interrupts the
// receive through the channel (see Receiver::interrupt). A channel whose senders are all gone has nothing
// to give.
template <class T>
awaitable<void> receive(Receiver<T>& channel, std::optional<T>& kept) {
  if (channel.senders_gone()) co_return co_await until_cancelled();
  auto cancellation = co_await asio::this_coro::cancellation_state;
  cancellation.slot().assign([&channel](asio::cancellation_type) { channel.interrupt(); });
  auto receiving = channel.raw().async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  auto [ec, value] = co_await std::move(receiving);
  cancellation.slot().clear();
  if (ec) co_return;
  if (value) {
    kept = std::move(value);
  } else {
    channel.mark_ended();  // every sender is gone
  }
}

bool is_large(const message::Outgoing& reply) {
  return reply.hold && reply.hold->place.units() > 0;
}

}  // namespace

template <class Stream>
struct ClientConnection<Stream>::State {
  using Framed =
      cairnshared::FramedStream<Stream, cairnshared::ServerStoragePacket, cairnshared::StorageServerPacket>;

  State(Stream stream, WriterSources& lent, Clock::Steady::duration period, ConnectionId connection,
        const Clock& ticks)
      : framed(std::move(stream)),
        sources(lent),
        strand(asio::make_strand(framed.stream().get_executor())),
        clock(ticks),
        ping_period(period),
        next_ping(clock.steady_now()),
        id(connection) {}

  awaitable<ConnectionEnd> run(const Sender<message::Dispatch>& incoming) {
    auto reading = asio::co_spawn(strand, reader(incoming), asio::deferred);
    auto writing = asio::co_spawn(strand, writer(), asio::deferred);
    auto both = asio::experimental::make_parallel_group(std::move(reading), std::move(writing));
    // The first to end ends the connection: the group cancels the other and waits for it. Nothing cancels
    // the first, so it has ended for a reason of its own.
    auto [order, reader_failure, read, writer_failure, written] =
        co_await both.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool reader_ended = order[0] == 0;
    if (auto failure = reader_ended ? reader_failure : writer_failure) std::rethrow_exception(failure);
    co_return std::move(*(reader_ended ? read : written));
  }

  // Hands every packet read to the incoming channel, until the server closes the stream, a read fails or
  // the incoming channel is closed.
  awaitable<Ending> reader(const Sender<message::Dispatch>& incoming) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    for (;;) {
      while (auto item = framed.decode_buffered()) {
        if (auto end = co_await hand_on(*item, incoming)) co_return end;
      }
      if (framed.receive_capacity() > kLargeBuffer && framed.release_receive_buffer(kLargeBuffer)) {
        ::malloc_trim(0);
      }
      if (ending(cancellation)) co_return std::nullopt;
      auto read = co_await framed.fill();
      // A read cancelled because the connection ends is no failure.
      if (ending(cancellation)) co_return std::nullopt;
      if (!read) co_return connection_end::ReadFailed{read.error()};
      if (*read == 0) {
        while (auto item = framed.end_of_stream()) {
          if (auto end = co_await hand_on(*item, incoming)) co_return end;
        }
        co_return connection_end::ServerClosed{};
      }
    }
  }

  // One decoded frame to the incoming channel; a frame that does not decode ends the connection, after the
  // packets before it.
  awaitable<Ending> hand_on(Result<cairnshared::ServerStoragePacket>& item,
                            const Sender<message::Dispatch>& incoming) {
    if (!item) co_return connection_end::ReadFailed{item.error()};
    metrics::server_message(clock.wall_now());
    auto& log = logs::network();
    if (log.should_log(spdlog::level::debug)) log.debug("Got packet {}", cairnshared::render(*item));
    message::Dispatch dispatch{std::move(*item), id};
    if (incoming.try_send_or_keep(dispatch)) co_return std::nullopt;
    // The channel is full: the send waits, and is not cut short by the connection's end.
    auto sending = incoming.send(std::move(dispatch));
    auto handing_on = whole(std::move(sending));
    if (auto sent = co_await std::move(handing_on); !sent)
      co_return connection_end::IncomingClosed{sent.error()};
    co_return std::nullopt;
  }

  // Writes in the network task's order (see connection.h) until a Disconnect for this connection arrives or
  // a write fails.
  awaitable<Ending> writer() {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    while (!ending(cancellation)) {
      if (ping_due()) {
        if (auto written = co_await write_ping(); !written)
          co_return connection_end::WriteFailed{written.error()};
      } else if (auto answer = take(sources.control, sources.held.control)) {
        if (auto end = apply_control(*answer)) co_return end;
      } else if (auto first = authenticated ? take(sources.outgoing, sources.held.outgoing) : std::nullopt) {
        if (auto written = co_await write_replies(*first); !written)
          co_return connection_end::WriteFailed{written.error()};
      } else {
        co_await wait_for_work();
      }
    }
    co_return std::nullopt;
  }

  // Ticks missed while busy come back to back: each due tick moves the deadline by one period only.
  bool ping_due() {
    if (clock.steady_now() < next_ping) return false;
    next_ping += ping_period;
    return true;
  }

  awaitable<Result<void>> write_ping() {
    const cairnshared::StorageServerPacket ping{std::nullopt, cairnshared::storage_server::Ping{}};
    if (auto queued = co_await queue(ping); !queued) co_return queued;
    co_return co_await flush();
  }

  // This connection's log-in answer: an accepted log-in lets the replies through, a refused one ends the
  // connection. The answer to an earlier connection's log-in is dropped.
  Ending apply_control(const ControlMessage& answer) {
    if (std::visit([this](const auto& to) { return to.connection != id; }, answer)) {
      logs::network().debug("log-in answer of an earlier connection dropped");
      return std::nullopt;
    }
    if (std::holds_alternative<message::Disconnect>(answer)) return connection_end::LoginRefused{};
    authenticated = true;
    metrics::logged_in(clock.wall_now());
    return std::nullopt;
  }

  // The first reply and those waiting behind it, up to kMaxRepliesPerTurn and up to the first large one
  // (a large reply is a turn of its own, so that pings are not held up behind several), each encoded as it
  // is taken and all written in one write; more than a socket's worth is written as it goes. The replies'
  // holds are given back once they are written.
  awaitable<Result<void>> write_replies(message::Outgoing& first) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    auto& log = logs::network();
    std::vector<std::shared_ptr<ReplyHold>> holds;
    std::optional<message::Outgoing> next = std::move(first);
    for (std::size_t taken = 1; next; ++taken) {
      if (log.should_log(spdlog::level::debug))
        log.debug("sending packet {}", cairnshared::render(next->packet));
      if (auto queued = co_await queue(next->packet); !queued) co_return queued;
      const bool large = is_large(*next);
      holds.push_back(std::move(next->hold));
      // The reply's memory goes as soon as it is encoded.
      next.reset();
      if (framed.buffered_to_send() >= cairnshared::kSendHighWaterMark) {
        if (auto written = co_await flush(); !written) co_return written;
      }
      if (large || taken == kMaxRepliesPerTurn || ending(cancellation)) break;
      next = take(sources.outgoing, sources.held.outgoing);
    }
    co_return co_await flush();
  }

  // Encodes a packet behind those queued before it, written by the next flush(); a large one is written at
  // once, behind what is queued, window by window.
  awaitable<Result<void>> queue(const cairnshared::StorageServerPacket& packet) {
    if (framed.queue(packet)) co_return Result<void>{};
    auto writing = whole(framed.send_windowed(packet));
    co_return co_await std::move(writing);
  }

  // Writes everything queued, then gives back the memory of a large write.
  awaitable<Result<void>> flush() {
    auto writing = whole(framed.flush());
    auto written = co_await std::move(writing);
    if (written && framed.release_send_buffer(kLargeBuffer)) ::malloc_trim(0);
    co_return written;
  }

  // Until the ping tick is due or a control message or (once authenticated) a reply arrives.
  awaitable<void> wait_for_work() {
    using namespace asio::experimental::awaitable_operators;
    if (authenticated) {
      auto race = tick() || receive(sources.control, sources.held.control) ||
                  receive(sources.outgoing, sources.held.outgoing);
      co_await std::move(race);
    } else {
      auto race = tick() || receive(sources.control, sources.held.control);
      co_await std::move(race);
    }
  }

  // Runs an operation to its end even when the connection's end cancels the coroutine that awaits it: a
  // reply encoded is written (or its write fails) and a packet read is handed on, never dropped half way.
  template <class T>
  awaitable<T> whole(awaitable<T> operation) {
    return asio::co_spawn(strand, std::move(operation),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }

  awaitable<void> tick() { return clock.wait_until(next_ping); }

  Framed framed;
  WriterSources& sources;
  asio::strand<asio::any_io_executor> strand;
  const Clock& clock;
  Clock::Steady::duration ping_period;
  Clock::Steady::time_point next_ping;
  ConnectionId id;
  bool authenticated = false;
};

template <class Stream>
ClientConnection<Stream>::ClientConnection(Stream stream, WriterSources& sources,
                                           Clock::Steady::duration ping_period, ConnectionId id,
                                           const Clock& clock)
    : state_(std::make_unique<State>(std::move(stream), sources, ping_period, id, clock)) {}

template <class Stream>
ClientConnection<Stream>::~ClientConnection() = default;

template <class Stream>
void ClientConnection<Stream>::set_authenticated() {
  state_->authenticated = true;
}

template <class Stream>
bool ClientConnection<Stream>::authenticated() const {
  return state_->authenticated;
}

template <class Stream>
awaitable<Result<void>> ClientConnection<Stream>::send(const cairnshared::StorageServerPacket& packet) {
  return state_->framed.send(packet);
}

template <class Stream>
awaitable<ConnectionEnd> ClientConnection<Stream>::run(const Sender<message::Dispatch>& incoming) {
  // On the strand too, so that the end of one coroutine cancels the other where that one runs.
  auto running = state_->run(incoming);
  co_return co_await asio::co_spawn(state_->strand, std::move(running), asio::use_awaitable);
}

// The daemon's stream, and the local socket pair of the tests.
template class ClientConnection<TlsStream>;
template class ClientConnection<asio::local::stream_protocol::socket>;

}  // namespace cairnvault
