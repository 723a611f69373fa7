// Frames on a byte stream: an 8-byte big-endian payload length, then the payload (bincode.h); frames follow
// each other with no separator. A length above kMaxFrameLength is a decoding error, decided by the header
// alone: far above any real packet (a GetAlc of a million paths takes 15 MiB), it can only come from a
// broken or hostile peer, and waiting for it would let the peer fill the memory.
//
// BincodeCodec is the buffer-level part: the decode step takes at most one complete frame off the front of
// a receive buffer, the encode step appends one frame to a send buffer. FramedStream runs them over any
// Asio async stream (TLS, TCP, a local socket pair) and owns the stream and both buffers, so buffered
// bytes live and die with one connection.
//
// The codec is generic over the direction: the node decodes ServerStoragePacket and encodes
// StorageServerPacket; a server-side peer uses the opposite pair.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include "cairnshared/coroutines.h"

#include "cairnshared/error.h"
#include "cairnshared/transport/bincode.h"
#include "cairnshared/transport/byte_buffer.h"

namespace cairnshared {

inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::uint64_t kMaxFrameLength = std::uint64_t{64} << 20;
inline constexpr std::size_t kReceiveBufferCapacity = 8'192;
inline constexpr std::size_t kSendBufferCapacity = 8'224;
inline constexpr std::size_t kReadChunkSize = 8'192;
inline constexpr std::size_t kSendHighWaterMark = 131'072;
// A frame larger than this is encoded and written a window of this size at a time.
inline constexpr std::size_t kSendWindow = 4 << 20;

// The payload length announced by a frame header (big-endian).
std::uint64_t read_frame_length(const std::uint8_t* header);
void write_frame_length(std::uint64_t length, std::uint8_t* header);

// The error of a frame header announcing `length` > kMaxFrameLength bytes.
std::unexpected<Error> frame_too_long(std::uint64_t length);

// A stream's error as people see it: "{system message} (os error {n})" for operating-system errors,
// the library's message otherwise.
Error stream_error(const boost::system::error_code& ec);

template <class Decoded, class Encoded>
struct BincodeCodec {
  // nullopt: no complete frame yet, nothing consumed. Otherwise the frame is consumed and its packet, or
  // the decoding error (kind invalid_data), is returned: a bad frame never blocks the ones behind it. A
  // header announcing more than kMaxFrameLength is an error at once; the stream cannot be followed past
  // it, so everything buffered is dropped.
  static std::optional<Result<Decoded>> decode(ByteBuffer& buffer) {
    if (buffer.size() < kFrameHeaderSize) return std::nullopt;
    const std::uint64_t length = read_frame_length(buffer.data());
    if (length > kMaxFrameLength) {
      buffer.clear();
      return Result<Decoded>(frame_too_long(length));
    }
    if (length > buffer.size() - kFrameHeaderSize) return std::nullopt;
    Result<Decoded> packet = decode_packet<Decoded>({buffer.data() + kFrameHeaderSize, length});
    buffer.consume(kFrameHeaderSize + length);
    return packet;
  }

  // Appends one frame. The payload is encoded in place, so the only allocation is a possible growth of
  // the buffer.
  static void encode(const Encoded& packet, ByteBuffer& buffer) {
    const std::size_t length = encoded_size(packet);
    std::uint8_t* frame = buffer.prepare(kFrameHeaderSize + length).data();
    write_frame_length(length, frame);
    encode_to(packet, frame + kFrameHeaderSize);
    buffer.commit(kFrameHeaderSize + length);
  }
};

template <class AsyncStream, class Decoded, class Encoded>
class FramedStream {
 public:
  using Codec = BincodeCodec<Decoded, Encoded>;

  explicit FramedStream(AsyncStream stream) : stream_(std::move(stream)) {}

  AsyncStream& stream() { return stream_; }

  // The next packet or error; nullopt once the stream has ended cleanly between frames. A stream that ends
  // inside a frame yields "bytes remaining in stream" (unexpected_eof) once, then nullopt.
  boost::asio::awaitable<std::optional<Result<Decoded>>> next() {
    while (!ended_) {
      if (auto item = decode_buffered()) co_return item;
      Result<std::size_t> read = co_await fill();
      if (!read) co_return Result<Decoded>(std::unexpected(std::move(read.error())));
    }
    co_return end_of_stream();
  }

  // The parts of next(), for a caller that waits on the stream together with other events.
  // decode_buffered: one decode step on what is buffered, no I/O (nullopt: incomplete).
  std::optional<Result<Decoded>> decode_buffered() { return Codec::decode(receive_); }

  // One read onto the receive buffer; 0 once the peer has closed the stream (then end_of_stream() tells
  // what is left). Bytes that arrived are kept even when the read also reports an error, cancellation
  // included, so that cancelling a read never loses data.
  boost::asio::awaitable<Result<std::size_t>> fill() {
    if (ended_) co_return 0;
    auto [ec, n] =
        co_await stream_.async_read_some(read_room(), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return commit_read(ec, n);
  }

  // fill() in two halves, for a caller that keeps its own read in flight: the room for one read, and the
  // outcome of that read (which must be passed here before anything else touches the buffer). Call
  // read_room() only when decode_buffered() has found no complete frame.
  //
  // A read fills the room behind the data. A frame whose rest is larger than kReadChunkSize gets room for
  // all of it at once, the buffer growing to exactly the frame's size when its header is in: the header
  // has passed kMaxFrameLength, and memory that is allocated but not yet written takes no resident pages
  // (large blocks are fresh mappings), so a peer that announces a frame and sends little holds no more
  // than it sent, and a large frame is never copied as it grows. A frame that ends within the room behind
  // the data is read there. Otherwise the read gets kReadChunkSize at least, the data moving to the front
  // (or the buffer growing by a little) to make it.
  boost::asio::mutable_buffer read_room() {
    std::size_t want = std::max(kReadChunkSize, receive_.tail_room());
    if (receive_.size() >= kFrameHeaderSize) {
      const std::uint64_t length = read_frame_length(receive_.data());
      if (length <= kMaxFrameLength && kFrameHeaderSize + length > receive_.size()) {
        const std::size_t rest = static_cast<std::size_t>(kFrameHeaderSize + length) - receive_.size();
        if (rest <= receive_.tail_room()) {
          want = receive_.tail_room();
        } else if (rest > kReadChunkSize) {
          want = rest;
        }
      }
    }
    const auto room = receive_.prepare_exact(want);
    return boost::asio::buffer(room.data(), room.size());
  }
  Result<std::size_t> commit_read(const boost::system::error_code& ec, std::size_t n) {
    receive_.commit(n);
    if (ec == boost::asio::error::eof) {
      ended_ = true;
      return 0;
    }
    if (ec) return std::unexpected(stream_error(ec));
    return n;
  }

  // After fill() returned 0: the frames still buffered one by one, then nullopt if nothing is left, or
  // once "bytes remaining in stream" for a partial frame (which is then dropped).
  std::optional<Result<Decoded>> end_of_stream() {
    if (auto item = decode_buffered()) return item;
    if (receive_.empty()) return std::nullopt;
    receive_.clear();
    return Result<Decoded>(fail("bytes remaining in stream", ErrorKind::unexpected_eof));
  }

  // Sends one packet: completes when its frame and everything queued before it are written. An Asio
  // stream keeps no bytes of its own once a write completes (a TLS stream has sent the records), so there
  // is nothing more to flush. On failure the unwritten bytes stay queued.
  boost::asio::awaitable<Result<void>> send(const Encoded& packet) {
    while (send_.size() >= kSendHighWaterMark) {
      if (Result<void> written = co_await write_some(); !written) co_return written;
    }
    if (!queue(packet)) co_return co_await send_windowed(packet);
    co_return co_await flush();
  }

  // send() in two halves, for writing several packets at once: queue() encodes a packet straight into the
  // send buffer (the packet may go as soon as it returns); flush() writes everything queued. A packet whose
  // frame is larger than kSendWindow is not queued (false): send_windowed() writes it.
  bool queue(const Encoded& packet) {
    if (kFrameHeaderSize + encoded_size(packet) > kSendWindow) return false;
    Codec::encode(packet, send_);
    return true;
  }

  // Writes what is queued, then a packet's frame encoded window by window into the send buffer, so that
  // at most kSendWindow bytes of it are ever encoded and unwritten: a reply of a million entries is not
  // held twice, as a packet and as bytes.
  boost::asio::awaitable<Result<void>> send_windowed(const Encoded& packet) {
    const std::size_t length = encoded_size(packet);
    write_frame_length(length, send_.prepare(kFrameHeaderSize).data());
    send_.commit(kFrameHeaderSize);
    for (std::size_t offset = 0; offset < length;) {
      const std::size_t n = std::min(kSendWindow, length - offset);
      encode_window(packet, offset, n, send_.prepare(n).data());
      send_.commit(n);
      offset += n;
      if (Result<void> written = co_await flush(); !written) co_return written;
    }
    co_return co_await flush();
  }
  boost::asio::awaitable<Result<void>> flush() {
    while (!send_.empty()) {
      if (Result<void> written = co_await write_some(); !written) co_return written;
    }
    co_return Result<void>{};
  }

  // Give back the memory of a buffer that grew beyond `keep` bytes for a large frame, once it is empty (a
  // buffer holding bytes stays). True when they did. Not while a read of the caller's is in flight.
  bool release_send_buffer(std::size_t keep) { return send_.release(keep); }
  bool release_receive_buffer(std::size_t keep) { return receive_.release(keep); }

  std::size_t buffered_to_send() const { return send_.size(); }
  std::size_t buffered_received() const { return receive_.size(); }
  std::size_t receive_capacity() const { return receive_.capacity(); }

 private:
  boost::asio::awaitable<Result<void>> write_some() {
    auto [ec, n] = co_await stream_.async_write_some(boost::asio::buffer(send_.data(), send_.size()),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    send_.consume(n);
    if (ec) co_return std::unexpected(stream_error(ec));
    if (n == 0) co_return fail("End of file", ErrorKind::unexpected_eof);
    co_return Result<void>{};
  }

  AsyncStream stream_;
  ByteBuffer receive_{kReceiveBufferCapacity};
  ByteBuffer send_{kSendBufferCapacity};
  bool ended_ = false;
};

}  // namespace cairnshared
