// Bounded multi-producer channel with one receiver.
//
// Asio's concurrent_channel has no count of senders, so a receiver is never told that every sender is gone.
// Here the copies of one Sender share a token; when the last copy is dropped the stream ends after the values
// already buffered. The receiver may end the stream the same way itself (Receiver::end). Dropping the
// Receiver closes the channel: later sends fail with "channel closed".
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "cairnshared/error.h"
#include "runtime/asio.h"

namespace cairnvault {

inline constexpr std::size_t kChannelCapacity = 1000;

namespace detail {
template <class T>
struct ChannelState {
  using Inner = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
  ChannelState(asio::any_io_executor executor, std::size_t capacity)
      : channel(std::move(executor), capacity) {}
  Inner channel;
  std::atomic<bool> senders_gone{false};

  // The values buffered are received, then the end.
  void end_stream() {
    senders_gone = true;
    // When the channel is full the receiver is not waiting; it sees the flag once it has drained.
    channel.try_send(boost::system::error_code{}, std::nullopt);
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  // Waits while the channel is full; fails with "channel closed" once the receiver is gone. A channel with
  // room takes the value at once, without suspending the sender.
  awaitable<cairnshared::Result<void>> send(T value) const {
    std::optional<T> item(std::move(value));
    // try_send moves the value only when it succeeds.
    if (token_->state->channel.try_send(boost::system::error_code{}, std::move(item))) {
      co_return cairnshared::Result<void>{};
    }
    auto [ec] = co_await token_->state->channel.async_send(boost::system::error_code{}, std::move(item),
                                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return cairnshared::fail("channel closed");
    co_return cairnshared::Result<void>{};
  }

  // Sends without waiting; false when the channel is full or closed.
  bool try_send(T value) const {
    return token_->state->channel.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
  }

  // Sends without waiting when the channel has room; otherwise false, and `value` is left as it was (for a
  // send that must not be cut short, started only when it has to wait).
  bool try_send_or_keep(T& value) const {
    std::optional<T> item(std::move(value));
    // try_send moves the value only when it succeeds.
    if (token_->state->channel.try_send(boost::system::error_code{}, std::move(item))) return true;
    value = std::move(*item);
    return false;
  }

 private:
  template <class U>
  friend struct ChannelPair;

  struct Token {
    explicit Token(std::shared_ptr<detail::ChannelState<T>> s) : state(std::move(s)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    std::shared_ptr<detail::ChannelState<T>> state;
    ~Token() { state->end_stream(); }
  };
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
      : token_(std::make_shared<Token>(std::move(state))) {}
  std::shared_ptr<Token> token_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (state_) state_->channel.close();
  }

  // The next value, or nullopt once every sender is gone and the buffer is drained (or the channel closed).
  awaitable<std::optional<T>> receive() {
    for (;;) {
      if (ended_ || (state_->senders_gone && !state_->channel.ready())) co_return std::nullopt;
      auto [ec, value] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec == kInterrupted) continue;
      if (ec || !value) ended_ = true;
      co_return ec ? std::nullopt : std::move(value);
    }
  }

  // Ends the stream as if every sender were gone: receive() gives the values already buffered, then nullopt.
  // The senders are not told; their values go on into the buffer until the receiver is dropped.
  void end() { state_->end_stream(); }

  // A value if one is waiting, without waiting.
  std::optional<T> try_receive() {
    std::optional<T> out;
    bool interrupted = true;
    while (!ended_ && interrupted) {
      interrupted = false;
      state_->channel.try_receive([&](boost::system::error_code ec, std::optional<T> value) {
        if (ec == kInterrupted) {
          interrupted = true;
        } else if (ec || !value) {
          ended_ = true;
        } else {
          out = std::move(value);
        }
      });
    }
    return out;
  }

  // Ends a receive on raw() that is waiting, with kInterrupted, as cancelling it would. Cancelling it is
  // not an option: Asio 1.81 leaves a buffered channel whose waiting receive was cancelled unable to
  // buffer again (try_send fails and every send waits for a receive). The marker is sent through the
  // channel instead; when no receive is waiting it stays there, and receive() and try_receive() skip it.
  void interrupt() { state_->channel.try_send(kInterrupted, std::nullopt); }
  static constexpr auto kInterrupted = asio::error::operation_aborted;

  // For waiting on several sources at once (a parallel group): the raw channel of this receiver.
  typename detail::ChannelState<T>::Inner& raw() { return state_->channel; }
  void mark_ended() { ended_ = true; }
  bool senders_gone() const { return state_->senders_gone && !state_->channel.ready(); }

 private:
  template <class U>
  friend struct ChannelPair;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
  bool ended_ = false;
};

template <class T>
struct ChannelPair {
  Sender<T> sender;
  Receiver<T> receiver;

  static ChannelPair make(asio::any_io_executor executor, std::size_t capacity = kChannelCapacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::move(executor), capacity);
    return ChannelPair{Sender<T>(state), Receiver<T>(state)};
  }
};

}  // namespace cairnvault
