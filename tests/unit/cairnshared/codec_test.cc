// The frame codec: the decode and encode steps on buffers, and the framed stream over a real local socket
// pair (and, for what a socket cannot be made to do, a scripted stream).
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "cairnshared/transport/bincode_codec.h"
#include "unit/packet_bytes.h"

namespace {

using namespace cairnshared;
namespace asio = boost::asio;
namespace ss = server_storage;
namespace st = storage_server;
using boost::system::error_code;

using NodeCodec = BincodeCodec<ServerStoragePacket, StorageServerPacket>;

// Turns a packet or an error into one string, so that a whole sequence of mixed outcomes can be
// compared as a vector.
std::string outcome(const Result<ServerStoragePacket>& item) {
  return item ? render(*item) : "error: " + item.error().text;
}

// ---- Buffers

struct DecodeCase {
  std::string name;
  std::vector<std::string> reads;                  // bytes arriving, one entry per read
  // An empty inner list means that the read completed no frame.
  std::vector<std::vector<std::string>> outcomes;  // what the decode steps yield after each read
  std::size_t left;                                // bytes still buffered at the end
};

// GoogleTest finds this overload by argument-dependent lookup. Without it, a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string kPing = "ServerStoragePacket { id: None, inner: Ping }";
const std::string kPong = "ServerStoragePacket { id: None, inner: Pong }";
// Eight bytes of big-endian length, here 5, then the payload: one byte 00 for an absent id and the
// packet's tag, 8, as four little-endian bytes. The blanks are for the reader and do not count, so
// the frame has 13 bytes.
const std::string kPingFrame = "0000000000000005 00 08000000";

// The instantiation below names its suite Codec/DecodeStep, so the plain tests of the suite
// DecodeStep further down do not clash with this fixture.
class DecodeStep : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeStep, YieldsWholeFramesOnly) {
  const DecodeCase& c = GetParam();
  ByteBuffer buffer(kReceiveBufferCapacity);
  ASSERT_EQ(c.reads.size(), c.outcomes.size());
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    buffer.append(hex(c.reads[i]));
    std::vector<std::string> seen;
    // Decoding goes on until it yields nothing, not until the first error: a frame with a bad
    // payload is consumed as well, and the frame behind it still has to come out.
    while (auto item = NodeCodec::decode(buffer)) {
      seen.push_back(outcome(*item));
      if (!*item) {
        // Malformed payloads and excessive lengths share this kind, even where the text speaks of
        // an io error.
        EXPECT_EQ(item->error().kind, ErrorKind::invalid_data);
      }
    }
    EXPECT_EQ(seen, c.outcomes[i]) << "after read " << i;
  }
  EXPECT_EQ(buffer.size(), c.left);
}

// The length decides where a frame ends, whatever its payload turns out to be. With length 7, Ping
// uses 5 bytes and the other 2 are skipped. Length 0x100 is 256: the first read brings 5 + 250
// payload bytes, so one more is needed. 0x04000000 is exactly the limit, 67108864, and merely
// waits with its 13 bytes kept. One more is an error as soon as the header is in, and the rest of
// the buffer goes with it, even a good frame, because the next frame's start can no longer be
// found.
INSTANTIATE_TEST_SUITE_P(
    Codec, DecodeStep,
    testing::Values(
        DecodeCase{"split_inside_header",
                   {"00000000", "000000", "05 00", "080000", "00"},
                   {{}, {}, {}, {}, {kPing}},
                   0},
        DecodeCase{
            "several_frames_in_one_read", {kPingFrame + "0000000000000005 00 09000000"}, {{kPing, kPong}}, 0},
        DecodeCase{"empty_frame_then_good",
                   {"0000000000000000" + kPingFrame},
                   {{"error: io error: unexpected end of file", kPing}},
                   0},
        DecodeCase{"bad_tag_then_good",
                   {"0000000000000005 00 0B000000" + kPingFrame},
                   {{"error: invalid value: integer `11`, expected variant index 0 <= i < 11", kPing}},
                   0},
        DecodeCase{"trailing_payload_bytes_ignored",
                   {"0000000000000007 00 08000000 FFFF" + kPingFrame},
                   {{kPing, kPing}},
                   0},
        DecodeCase{"length_is_big_endian",
                   {"0000000000000100 00 08000000" + std::string(250 * 2, '0'), "00"},
                   {{}, {kPing}},
                   0},
        DecodeCase{"length_at_the_limit_waits", {"0000000004000000 00 08000000"}, {{}}, 13},
        DecodeCase{"length_over_the_limit_is_an_error_and_drops_the_buffer",
                   {"0000000004000001 00 08000000" + kPingFrame},
                   {{"error: frame of 67108865 bytes is longer than the limit of 67108864 bytes"}},
                   0},
        DecodeCase{"header_alone_over_the_limit_is_an_error",
                   {"0000000004100000"},
                   {{"error: frame of 68157440 bytes is longer than the limit of 67108864 bytes"}},
                   0},
        DecodeCase{
            "maximum_length_is_an_error",
            {"FFFFFFFFFFFFFFFF"},
            {{"error: frame of 18446744073709551615 bytes is longer than the limit of 67108864 bytes"}},
            0}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeStep, FrameArrivingByteByByte) {
  const std::vector<std::uint8_t> frame = hex("000000000000000E 01 0100000000000000 37 08000000");
  // The payload has 0x0E = 14 bytes: 1 for a present id, 8 for the id's little-endian length, 1
  // for "7" and 4 for the tag. With the header that makes 22.
  ByteBuffer buffer(kReceiveBufferCapacity);
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    buffer.append({&frame[i], 1});
    ASSERT_FALSE(NodeCodec::decode(buffer).has_value()) << "after byte " << i;
    // An incomplete frame must stay whole in the buffer, its header included, since the next call
    // reads the length from the front again.
    ASSERT_EQ(buffer.size(), i + 1);
  }
  buffer.append({&frame.back(), 1});
  auto item = NodeCodec::decode(buffer);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(**item, (ServerStoragePacket{"7", ss::Ping{}}));
  EXPECT_TRUE(buffer.empty());
}

// The largest request the server sends: 15 MiB of paths, a million of them, each 7 bytes.
TEST(DecodeStep, GetAlcOfAMillionPaths) {
  constexpr std::size_t kPaths = 1'000'000;
  ss::GetAlc request{{"m", "d"}, {}};
  // Room is reserved for the number of paths and for the total bytes of their text.
  request.paths.reserve(kPaths, 7 * kPaths);
  for (std::size_t i = 0; i < kPaths; ++i) request.paths.push_back(fmt::format("{:07}", i));
  const ServerStoragePacket packet{"acl", std::move(request)};
  ByteBuffer buffer(kReceiveBufferCapacity);
  std::vector<std::uint8_t> header(kFrameHeaderSize);
  // The free function encode gives the payload alone, so the header is written by hand here;
  // NodeCodec::encode would add it.
  write_frame_length(encoded_size(packet), header.data());
  buffer.append(header);
  buffer.append(encode(packet));
  // The id, tag, access and count, then 8 + 7 bytes a path.
  ASSERT_EQ(buffer.size(), kFrameHeaderSize + 42 + 15 * kPaths);

  auto item = NodeCodec::decode(buffer);
  ASSERT_TRUE(item && *item) << (item ? item->error().text : "incomplete");
  const auto& paths = std::get<ss::GetAlc>((*item)->inner).paths;
  ASSERT_EQ(paths.size(), kPaths);
  EXPECT_EQ(paths[0], "0000000");
  EXPECT_EQ(paths[kPaths - 1], "0999999");
  EXPECT_EQ(**item, packet);
  EXPECT_TRUE(buffer.empty());
}

TEST(EncodeStep, AppendsOneFrame) {
  ByteBuffer buffer(kSendBufferCapacity);
  // Encoding appends and leaves earlier bytes alone, so packets can be queued one behind the other
  // in a single buffer.
  NodeCodec::encode(StorageServerPacket{std::nullopt, st::Ping{}}, buffer);
  NodeCodec::encode(StorageServerPacket{"7", st::Ping{}}, buffer);
  const std::vector<std::uint8_t> sent(buffer.data(), buffer.data() + buffer.size());
  EXPECT_EQ(sent, hex("0000000000000005 00 08000000  000000000000000E 01 0100000000000000 37 08000000"));
}

TEST(EncodeStep, WindowsPutTogetherAreTheWholeEncoding) {
  // Texts of different lengths, an empty one among them, make the window borders fall inside
  // length fields as well as inside texts.
  AclMap acl{{"a", "x"}, {"path-2", "D:(A;;FA;;;SY)"}, {"", ""}};
  const StorageServerPacket packet{"id-9", st::GetAlc{success(acl)}};
  const std::vector<std::uint8_t> whole = encode(packet);
  for (std::size_t window : {1, 2, 3, 7, 8, 13, 64}) {
    std::vector<std::uint8_t> joined;
    for (std::size_t offset = 0; offset < whole.size(); offset += window) {
      std::vector<std::uint8_t> part(std::min(window, whole.size() - offset));
      // Offsets count from the start of the payload, without the frame header. The last window is
      // cut to what remains: the function is asked for exactly part.size() bytes and has to fill
      // them.
      encode_window(packet, offset, part.size(), part.data());
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, whole) << "window " << window;
  }
}

TEST(ByteBuffer, KeepsItsBytesThroughCompactionAndGrowth) {
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "prepare_exact" : "prepare");
    ByteBuffer buffer(16);
    // A plain model of the contents: whatever the buffer does with its storage, its bytes must
    // equal this queue after every round.
    std::deque<std::uint8_t> expected;
    std::uint8_t next = 0;
    for (std::size_t round = 0; round < 200; ++round) {
      // Between 0 and 22 bytes go in and at most 18 come out per round. More arrives than leaves
      // on average, so the 16 bytes of initial storage have to grow, while the consumed front
      // leaves space to be reused.
      const std::size_t add = (round * 7) % 23;
      const std::size_t before = buffer.size(), capacity = buffer.capacity();
      auto room = exact ? buffer.prepare_exact(add) : buffer.prepare(add);
      // If prepare_exact replaces the storage, the new one has room for the bytes held plus those
      // asked for and nothing beyond. If the old storage sufficed, its capacity stays and nothing
      // is checked.
      if (exact && buffer.capacity() != capacity) {
        ASSERT_EQ(buffer.capacity(), before + add) << round;
      }
      // The prepared room does not count as content until commit. The counter wraps from 255 to 0,
      // which is well defined for an unsigned type.
      for (std::size_t i = 0; i < add; ++i) room[i] = next, expected.push_back(next++);
      buffer.commit(add);
      // Never more than is held, because consume is given a count that must exist in the buffer.
      const std::size_t drop = std::min(buffer.size(), (round * 5) % 19);
      buffer.consume(drop);
      expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(drop));
      ASSERT_EQ(std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size()),
                std::vector<std::uint8_t>(expected.begin(), expected.end()))
          << "round " << round;
    }
  }
}

// release takes the capacity to keep and reports whether storage was given back. It declines while
// bytes are held and when the capacity is not above that figure; otherwise the capacity drops to
// exactly that figure and the buffer stays usable.
TEST(ByteBuffer, LargeStorageIsGivenBackOnlyOnceEmpty) {
  ByteBuffer buffer(16);
  buffer.append(std::vector<std::uint8_t>(1000, 7));
  EXPECT_FALSE(buffer.release(16)) << "holding bytes";
  EXPECT_EQ(buffer.size(), 1000u);
  buffer.consume(1000);
  EXPECT_FALSE(buffer.release(buffer.capacity())) << "not larger than kept";
  EXPECT_TRUE(buffer.release(16));
  EXPECT_EQ(buffer.capacity(), 16u);
  buffer.append(std::vector<std::uint8_t>(3, 1));
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size()),
            (std::vector<std::uint8_t>{1, 1, 1}));
}

// ---- Streams

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // Drives one coroutine to its end on the calling thread, which lets a test call asynchronous
  // functions as if they were ordinary ones. T must be default constructible, because the
  // completion handler receives a value even when the coroutine threw.
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
  });
  // A finished run leaves the io_context stopped, and a further run would return at once without
  // doing anything. The restart makes several calls in one test possible.
  io.restart();
  io.run();
  // Must come before the result is used: after an exception it holds just a default value.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

using Socket = asio::local::stream_protocol::socket;
using NodeStream = FramedStream<Socket, ServerStoragePacket, StorageServerPacket>;
using ServerStream = FramedStream<Socket, StorageServerPacket, ServerStoragePacket>;

// The two ends of one connected socket pair, each with its own packet directions: what the node
// sends is what the server decodes, and the reverse. Both run on the same io_context and thread.
class SocketPair : public testing::Test {
 protected:
  SocketPair() {
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    node.emplace(std::move(a));
    server.emplace(std::move(b));
  }

  // The server side writes raw bytes, then closes its sending half.
  void server_writes_and_closes(const std::vector<std::uint8_t>& bytes) {
    // A blocking write with nobody reading yet. It works because the tests pass a few dozen bytes,
    // which the kernel's socket buffer takes at once.
    asio::write(server->stream(), asio::buffer(bytes));
    // Only the sending half is closed, so the node sees the end of the stream after the bytes
    // already written.
    server->stream().shutdown(Socket::shutdown_send);
  }

  std::vector<std::string> read_all() {
    // The closure is a temporary, yet the coroutine may use its captured pointer: the closure
    // lives until the full expression ends, and run returns only once the coroutine is done.
    return run(io, [this]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      while (auto item = co_await node->next()) {
        seen.push_back(outcome(*item));
        // The mark makes the error's kind visible in the compared text. The loop goes on after an
        // error and stops when next gives no value, so an error reported twice would show up
        // twice.
        if (!*item && item->error().kind == ErrorKind::unexpected_eof) seen.back() += " (eof)";
      }
      co_return seen;
    }());
  }

  // Declared before the streams and therefore destroyed after them: their sockets are registered
  // with it.
  asio::io_context io;
  std::optional<NodeStream> node;
  std::optional<ServerStream> server;
};

TEST_F(SocketPair, PacketsTravelBothWaysLargerThanBuffersAndReads) {
  ss::GetAlc big_request{{"m", "d"}, {}};
  // Thousands of entries make the packet too large for one read, so the sender has to wait for the
  // reader again and again. Sending and receiving must therefore run as two coroutines on the same
  // io_context.
  for (int i = 0; i < 20'000; ++i) big_request.paths.push_back("some/path/" + std::to_string(i));
  const std::vector<ServerStoragePacket> requests = {
      {"1", ss::Ping{}}, {"2", big_request}, {std::nullopt, ss::BackupSize{{"m", "é"}, true}}};
  AclMap acl;
  for (int i = 0; i < 20'000; ++i) acl.emplace("p" + std::to_string(i), "acl");
  const std::vector<StorageServerPacket> replies = {{"2", st::GetAlc{success(acl)}},
                                                    {std::nullopt, st::Pong{}}};

  std::vector<ServerStoragePacket> got_requests;
  std::vector<StorageServerPacket> got_replies;
  std::vector<std::string> failures;
  auto server_side = [&]() -> asio::awaitable<void> {
    for (const auto& request : requests) {
      if (auto sent = co_await server->send(request); !sent) failures.push_back(sent.error().text);
    }
    while (got_replies.size() < replies.size()) {
      auto item = co_await server->next();
      if (!item || !*item) break;
      got_replies.push_back(std::move(**item));
    }
    // Ends the node's reading loop. Without it the node would wait for another packet and io.run
    // would never return.
    server->stream().shutdown(Socket::shutdown_send);
  };
  auto node_side = [&]() -> asio::awaitable<void> {
    while (auto item = co_await node->next()) {
      if (!*item) {
        failures.push_back(item->error().text);
        continue;
      }
      got_requests.push_back(std::move(**item));
      // The replies leave from within the reading loop, after the large request has arrived. The
      // server starts reading once its own three requests are written.
      if (got_requests.size() == 2) {
        for (const auto& reply : replies) {
          if (auto sent = co_await node->send(reply); !sent) failures.push_back(sent.error().text);
        }
      }
    }
  };
  // An exception that leaves the completion handler comes out of io.run and fails the test. The
  // coroutines refer to the named closures above, which live until the end of the test.
  asio::co_spawn(io, server_side(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::co_spawn(io, node_side(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(got_requests, requests);
  EXPECT_EQ(got_replies, replies);
  EXPECT_EQ(node->buffered_to_send(), 0u);
}

// Closing on a frame border is the regular end: next gives no value and no error.
TEST_F(SocketPair, EndBetweenFramesEndsTheSequence) {
  server_writes_and_closes(hex(kPingFrame + kPingFrame));
  EXPECT_EQ(read_all(), (std::vector<std::string>{kPing, kPing}));
}

TEST_F(SocketPair, EndInsideAFrameIsReportedOnce) {
  // The second frame announces 5 payload bytes and brings 2. After the single error the sequence
  // ends, which is what stops the loop in read_all.
  server_writes_and_closes(hex(kPingFrame + "0000000000000005 00 08"));
  EXPECT_EQ(read_all(), (std::vector<std::string>{kPing, "error: bytes remaining in stream (eof)"}));
}

TEST_F(SocketPair, EndInsideAHeaderIsReported) {
  // Four of the eight header bytes: an unfinished header counts as leftover data just like an
  // unfinished payload.
  server_writes_and_closes(hex("00000000"));
  EXPECT_EQ(read_all(), (std::vector<std::string>{"error: bytes remaining in stream (eof)"}));
}

TEST_F(SocketPair, BadFrameThenGoodFrame) {
  // An id may be marked absent with 0 or present with 1, so 2 is invalid. The length was sound, so
  // exactly one payload byte is dropped and the Ping behind it is read normally.
  server_writes_and_closes(hex("0000000000000001 02" + kPingFrame));
  EXPECT_EQ(read_all(), (std::vector<std::string>{"error: tag for enum is not valid, found 2", kPing}));
}

// Takes the parts of next one by one: decode_buffered never reads, fill performs one read, and
// end_of_stream is called after a fill that returned 0. A caller can thus wait on fill together
// with other events.
TEST_F(SocketPair, SplitHalvesLetTheCallerWaitOnOtherEvents) {
  EXPECT_FALSE(node->decode_buffered().has_value());
  asio::write(server->stream(), asio::buffer(hex(kPingFrame + "0000")));
  const Result<std::size_t> first = run(io, node->fill());
  ASSERT_TRUE(first.has_value());
  // 13 bytes of the Ping frame and the 2 that begin another header.
  EXPECT_EQ(*first, 15u);
  auto item = node->decode_buffered();
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(render(**item), kPing);
  EXPECT_FALSE(node->decode_buffered().has_value());
  EXPECT_EQ(node->buffered_received(), 2u);

  server->stream().shutdown(Socket::shutdown_send);
  const Result<std::size_t> last = run(io, node->fill());
  ASSERT_TRUE(last.has_value());
  // Zero bytes is how fill reports that the peer has finished; it is not an error in itself.
  EXPECT_EQ(*last, 0u);
  // The 2 leftover bytes become an error once. The second call finds nothing more to report, so a
  // loop around it comes to an end.
  auto end = node->end_of_stream();
  ASSERT_TRUE(end && !*end);
  EXPECT_EQ(end->error(), (Error{ErrorKind::unexpected_eof, "bytes remaining in stream", 0}));
  EXPECT_FALSE(node->end_of_stream().has_value());
}

TEST_F(SocketPair, SendToAClosedPeerFailsWithTheSystemsText) {
  // With the peer gone the write fails with EPIPE, number 32. Asio suppresses the SIGPIPE signal
  // on socket sends, so the process gets an error instead of being ended.
  server->stream().close();
  const Result<void> sent = run(io, node->send(StorageServerPacket{std::nullopt, st::Ping{}}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ErrorKind::os);
  EXPECT_EQ(sent.error().text, "Broken pipe (os error 32)");
}

// A stream that replays scripted outcomes: a write that accepts nothing, or a read error followed by more
// data, cannot be produced on demand with a real socket.
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;
  // One scripted outcome, used for reads and writes alike: a read looks at the error and the
  // bytes, a write at the error and the accepted count.
  struct Step {
    error_code error;
    std::vector<std::uint8_t> bytes;  // read: bytes delivered
    std::size_t accept = SIZE_MAX;    // write: bytes accepted at most

    static Step delivering(std::vector<std::uint8_t> bytes) {
      Step step;
      step.bytes = std::move(bytes);
      return step;
    }
    static Step failing(error_code error) {
      Step step;
      step.error = error;
      return step;
    }
    static Step accepting(std::size_t bytes) {
      Step step;
      step.accept = bytes;
      return step;
    }
  };

  explicit ScriptedStream(executor_type executor) : executor_(std::move(executor)) {}
  executor_type get_executor() const { return executor_; }

  // Once this is empty, reads report the end of the stream.
  std::deque<Step> reads;
  std::deque<Step> writes;  // once empty, writes accept everything
  // The accepted bytes of all writes in order, which is what a peer would have received.
  std::vector<std::uint8_t> written;

  template <class Buffer, class Token>
  auto async_write_some(const Buffer& buffer, Token&& token) {
    // async_initiate adapts the operation to whatever completion token the caller brings, such as
    // the one for coroutines. The lambda copies the buffer descriptor only, so the memory behind
    // it has to stay valid while the operation starts.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buffer](auto handler) {
          Step step = writes.empty() ? Step{} : writes.front();
          if (!writes.empty()) writes.pop_front();
          // A failing step accepts nothing. Otherwise the count is the smaller of what the step
          // allows and what was offered: with accepting(3) and 13 bytes offered, 3 are taken.
          std::size_t n = step.error ? 0 : std::min(step.accept, buffer.size());
          const auto* data = static_cast<const std::uint8_t*>(buffer.data());
          written.insert(written.end(), data, data + n);
          // The handler is posted and not called here, because an asynchronous operation must not
          // complete inside the call that starts it. The coroutine would otherwise be resumed
          // before it had finished suspending.
          asio::post(executor_, asio::append(std::move(handler), step.error, n));
        },
        token);
  }

  template <class Buffer, class Token>
  auto async_read_some(const Buffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buffer](auto handler) {
          Step step = reads.empty() ? Step::failing(asio::error::eof) : reads.front();
          if (!reads.empty()) reads.pop_front();
          // The step is already off the queue, so bytes beyond the reader's buffer are not
          // delivered later. Scripts should keep a step within the size of one read.
          const std::size_t n = std::min(step.bytes.size(), buffer.size());
          std::copy_n(step.bytes.begin(), n, static_cast<std::uint8_t*>(buffer.data()));
          asio::post(executor_, asio::append(std::move(handler), step.error, n));
        },
        token);
  }

 private:
  executor_type executor_;
};

using ScriptedNode = FramedStream<ScriptedStream, ServerStoragePacket, StorageServerPacket>;
using Step = ScriptedStream::Step;

TEST(ScriptedStream, ZeroByteWriteIsEndOfFileAndKeepsTheFrame) {
  asio::io_context io;
  ScriptedNode node{ScriptedStream(io.get_executor())};
  // The first write takes 3 of the 13 bytes and the second takes none. A write of zero bytes
  // without an error has to end the send, or it would try forever.
  node.stream().writes = {Step::accepting(3), Step::accepting(0)};
  const Result<void> sent = run(io, node.send(StorageServerPacket{std::nullopt, st::Ping{}}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), (Error{ErrorKind::unexpected_eof, "End of file", 0}));
  // 13 bytes less the 3 accepted. The remainder has to be kept, because the peer already holds the
  // beginning of this frame.
  EXPECT_EQ(node.buffered_to_send(), 10u);

  // The next send first finishes what is queued, so frames keep their order.
  ASSERT_TRUE(run(io, node.send(StorageServerPacket{std::nullopt, st::Pong{}})).has_value());
  // The script is used up, so writes now take everything. The Ping appears once and unbroken, its
  // last 10 bytes sent ahead of the Pong.
  EXPECT_EQ(node.stream().written, hex(kPingFrame + "0000000000000005 00 09000000"));
  EXPECT_EQ(node.buffered_to_send(), 0u);
}

TEST(ScriptedStream, FailedLargeSendStaysQueuedBeforeTheNextPacket) {
  asio::io_context io;
  ScriptedNode node{ScriptedStream(io.get_executor())};
  AclMap acl;
  for (int i = 0; i < 10'000; ++i) acl.emplace("path-" + std::to_string(i), "acl");
  const StorageServerPacket big{"big", st::GetAlc{success(acl)}};
  node.stream().writes = {Step::failing(asio::error::connection_reset)};
  const Result<void> sent = run(io, node.send(big));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, "Connection reset by peer (os error 104)");
  // The failed write accepted nothing, and the large packet is still queued although its send
  // returned an error. A caller that sent it again would deliver it twice.
  EXPECT_GE(node.buffered_to_send(), kSendHighWaterMark);

  ASSERT_TRUE(run(io, node.send(StorageServerPacket{std::nullopt, st::Ping{}})).has_value());
  ByteBuffer expected(kSendBufferCapacity);
  NodeCodec::encode(big, expected);
  NodeCodec::encode(StorageServerPacket{std::nullopt, st::Ping{}}, expected);
  EXPECT_EQ(node.stream().written,
            std::vector<std::uint8_t>(expected.data(), expected.data() + expected.size()));
}

TEST(ScriptedStream, LargeFrameGetsRoomForAllOfItOnceItsHeaderIsIn) {
  // A Ping whose payload carries 4 MiB of ignored bytes, arriving kReadChunkSize bytes at a time.
  constexpr std::size_t kPayload = 4 << 20;
  std::vector<std::uint8_t> frame(kFrameHeaderSize + kPayload, 0);
  write_frame_length(kPayload, frame.data());
  // The offset skips the header and the byte for the absent id and lands on the lowest byte of the
  // little-endian tag. The zeros around it complete the packet, and the rest of the payload is
  // ignored.
  frame[kFrameHeaderSize + 1] = 0x08;  // id absent, tag 8: Ping
  asio::io_context io;
  ScriptedNode node{ScriptedStream(io.get_executor())};
  // Cuts the frame into pieces of one read each; the last piece takes whatever remains.
  for (std::size_t at = 0; at < frame.size(); at += kReadChunkSize) {
    const auto end = frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + kReadChunkSize));
    node.stream().reads.push_back(Step::delivering({frame.begin() + static_cast<std::ptrdiff_t>(at), end}));
  }
  // A few bytes of it, the header among them: the buffer keeps its size until then.
  node.stream().reads.push_front(Step::delivering({frame.begin(), frame.begin() + 12}));
  // The first 12 bytes now arrive as a step of their own, so they are taken off the piece that
  // used to be first. Otherwise they would be delivered twice and shift the whole payload.
  node.stream().reads[1].bytes.erase(node.stream().reads[1].bytes.begin(),
                                     node.stream().reads[1].bytes.begin() + 12);
  ASSERT_TRUE(run(io, node.fill()).has_value());
  // The header is complete after these 12 bytes, but the storage grows only when the next fill
  // asks for room.
  EXPECT_EQ(node.receive_capacity(), kReceiveBufferCapacity);
  int growths = 0;
  while (node.buffered_received() < frame.size()) {
    const std::size_t capacity = node.receive_capacity();
    ASSERT_TRUE(run(io, node.fill()).has_value());
    if (node.receive_capacity() != capacity) ++growths;
    // Header and payload together, 8 + 4194304 bytes, and no more: the known length sets the size
    // in a single step, and it then stays the same to the end.
    ASSERT_EQ(node.receive_capacity(), frame.size());
  }
  EXPECT_EQ(growths, 1);  // not doubling its way up, copying the frame each time
  auto item = node.decode_buffered();
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(render(**item), kPing);
}

TEST(ScriptedStream, FrameLargerThanAWindowGoesOutBehindWhatIsQueuedAsTheSameBytes) {
  asio::io_context io;
  ScriptedNode node{ScriptedStream(io.get_executor())};
  std::vector<FileTypes> entries;
  for (int i = 0; i < 200'000; ++i)
    entries.push_back({FileTypes::Kind::File, fmt::format("entry-{:034}", i)});
  const StorageServerPacket big{"big", st::ListBackup{success(std::move(entries))}};
  const StorageServerPacket ping{std::nullopt, st::Ping{}};
  // At least three windows are then needed, so one lies wholly inside the frame and touches
  // neither its start nor its end.
  ASSERT_GT(encoded_size(big), 2 * kSendWindow);
  ASSERT_TRUE(node.queue(ping));
  // queue declines a packet of this size and must leave none of it behind, since it would
  // otherwise appear twice in the bytes compared below.
  ASSERT_FALSE(node.queue(big));
  // What was queued goes first, so the Ping leaves ahead of the large frame.
  ASSERT_TRUE(run(io, node.send_windowed(big)).has_value());
  ByteBuffer expected(kSendBufferCapacity);
  NodeCodec::encode(ping, expected);
  NodeCodec::encode(big, expected);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two vectors of more than 8 million
  // bytes.
  EXPECT_TRUE(node.stream().written ==
              std::vector<std::uint8_t>(expected.data(), expected.data() + expected.size()));
  EXPECT_EQ(node.buffered_to_send(), 0u);
}

TEST(ScriptedStream, ReadErrorIsPassedOnAndReadingCanGoOn) {
  asio::io_context io;
  ScriptedNode node{ScriptedStream(io.get_executor())};
  const std::vector<std::uint8_t> frame = hex(kPingFrame);
  // The error falls between the two parts of one frame. The 4 bytes read before it must survive,
  // or the remaining 9 would be taken for a new header.
  node.stream().reads = {Step::delivering({frame.begin(), frame.begin() + 4}),
                         Step::failing(asio::error::connection_reset),
                         Step::delivering({frame.begin() + 4, frame.end()})};
  auto first = run(io, node.next());
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().text, "Connection reset by peer (os error 104)");
  auto second = run(io, node.next());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(render(**second), kPing);
  // The script has run out, which reads as the end of the stream; with nothing left in the buffer
  // the sequence ends without an error.
  EXPECT_FALSE(run(io, node.next()).has_value());
}

}  // namespace
