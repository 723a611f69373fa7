/*
 * Converts packets to and from a compact byte form: little-endian integers of fixed width, texts
 * and lists behind an 8-byte count, optionals behind a presence byte and variants behind a 4-byte
 * index. Encoding is one walk over the packet, put(), and the sink given to it decides whether
 * bytes are counted, written, checked or written in part. Decoding is the mirror walk, get(), over
 * a Reader that consumes the input. Both take the fields of a record in the order of its Layout,
 * so put() and get() for a type must change together. A caller with its own buffer asks for the
 * size before it writes.
 */
#include "cairnshared/transport/bincode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cairnshared/transport/packet_layout.h"
#include "cairnshared/utf8.h"

namespace cairnshared {
namespace {

// ---- Encoding. One set of put() overloads serves both sinks: SizeSink only adds up what WriteSink writes.

struct SizeSink {
  template <std::size_t N>
  void little(std::uint64_t) {
    size += N;
  }
  void raw(const void*, std::size_t n) { size += n; }
  std::size_t size = 0;
};

struct WriteSink {
  template <std::size_t N>
  void little(std::uint64_t value) {
    // Shifting makes the result independent of the machine's byte order: 0x0102 in two bytes goes
    // out as 02 01.
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    out += N;
  }
  void raw(const void* bytes, std::size_t n) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(out, bytes, n);
    out += n;
  }
  // The next byte to write. The sink knows no end, so the buffer must have room for the size that
  // SizeSink finds for the same packet.
  std::uint8_t* out;
};

// Walks the texts only (raw() carries nothing else) and keeps the first problem found.
struct TextCheckSink {
  template <std::size_t N>
  void little(std::uint64_t) {}
  void raw(const void* bytes, std::size_t n) {
    // The walk itself cannot be stopped, so after a first problem the remaining texts are passed
    // over unchecked.
    if (problem) return;
    if (auto found = utf8::error({static_cast<const char*>(bytes), n})) {
      problem = "string is not valid utf8: " + *found;
    }
  }
  std::optional<std::string> problem;
};

// Writes only the bytes at positions [begin, end) of the encoding, at `out`; the others are counted past.
struct WindowSink {
  template <std::size_t N>
  void little(std::uint64_t value) {
    // An integer wholly outside the window only moves the position. One that straddles an edge,
    // such as 8 bytes at position 4 with the window starting at 8, is laid out in full, and raw()
    // copies just its last four bytes.
    if (position + N <= begin || position >= end) {
      position += N;
      return;
    }
    std::uint8_t bytes[N];
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    raw(bytes, N);
  }
  void raw(const void* bytes, std::size_t n) {
    // The overlap of this piece with the window. For the window [8, 16) and 10 bytes at position
    // 4, `from` is 8 and `to` is 14: six bytes are copied, from the fifth byte of the piece to the
    // start of `out`.
    const std::size_t from = std::max(position, begin), to = std::min(position + n, end);
    if (from < to)
      std::memcpy(out + (from - begin), static_cast<const std::uint8_t*>(bytes) + (from - position),
                  to - from);
    position += n;
  }
  std::size_t begin;
  std::size_t end;
  std::uint8_t* out;
  // Counts in bytes of the whole encoding, copied or not, which is what begin and end refer to.
  std::size_t position = 0;
};

// Declared before the bodies so that nested types, such as an optional inside a vector, find the
// overload they need wherever it is defined.
template <class Sink>
void put(Sink& sink, bool value);
template <class Sink>
void put(Sink& sink, std::uint16_t value);
template <class Sink>
void put(Sink& sink, std::int32_t value);
template <class Sink>
void put(Sink& sink, std::int64_t value);
template <class Sink>
void put(Sink& sink, std::string_view text);
template <class Sink, class T>
void put(Sink& sink, const std::optional<T>& value);
template <class Sink, class T>
void put(Sink& sink, const std::vector<T>& list);
template <class Sink>
void put(Sink& sink, const TextList& list);
template <class Sink>
void put(Sink& sink, const AclMap& map);
template <class Sink>
void put(Sink& sink, const FileTypes& entry);
template <class Sink, class... Ts>
void put(Sink& sink, const std::variant<Ts...>& value);
template <class Sink, Record R>
void put(Sink& sink, const R& record);

template <class Sink>
void put(Sink& sink, bool value) {
  sink.template little<1>(value ? 1 : 0);
}
template <class Sink>
void put(Sink& sink, std::uint16_t value) {
  sink.template little<2>(value);
}
template <class Sink>
void put(Sink& sink, std::int32_t value) {
  // A negative number travels as its two's complement bits: -1 is ff ff ff ff, and get_integer()
  // casts the same bits back.
  sink.template little<4>(static_cast<std::uint32_t>(value));
}
template <class Sink>
void put(Sink& sink, std::int64_t value) {
  sink.template little<8>(static_cast<std::uint64_t>(value));
}
template <class Sink>
void put(Sink& sink, std::string_view text) {
  // The length is in bytes, not characters: "ab" takes 8 + 2 = 10 bytes.
  sink.template little<8>(text.size());
  sink.raw(text.data(), text.size());
}
template <class Sink, class T>
void put(Sink& sink, const std::optional<T>& value) {
  // An absent value is this single 0 byte with nothing after it.
  sink.template little<1>(value ? 1 : 0);
  if (value) put(sink, *value);
}
template <class Sink, class T>
void put(Sink& sink, const std::vector<T>& list) {
  sink.template little<8>(list.size());
  for (const T& element : list) put(sink, element);
}
template <class Sink>
void put(Sink& sink, const TextList& list) {
  // Gives the same bytes as a vector of strings with the same texts: a count, then each text with
  // its length.
  sink.template little<8>(list.size());
  for (std::string_view text : list) put(sink, text);
}
template <class Sink>
void put(Sink& sink, const AclMap& map) {
  sink.template little<8>(map.size());
  for (const auto& [key, value] : map) {
    put(sink, key);
    put(sink, value);
  }
}
template <class Sink>
void put(Sink& sink, const FileTypes& entry) {
  // The numeric value of the kind is the tag on the wire, and the decoder accepts only 0 and 1.
  sink.template little<4>(static_cast<std::uint32_t>(entry.kind));
  put(sink, entry.name);
}
template <class Sink, class... Ts>
void put(Sink& sink, const std::variant<Ts...>& value) {
  // The index is the place of the alternative in the variant's type list, so reordering that list
  // changes the format.
  sink.template little<4>(value.index());
  std::visit([&](const auto& alternative) { put(sink, alternative); }, value);
}
template <class Sink, Record R>
void put(Sink& sink, const R& record) {
  // The fold over the comma operator writes the fields strictly in Layout order, without names or
  // separators.
  std::apply([&](const auto&... fields) { (put(sink, record.*fields.member), ...); }, Layout<R>::fields);
}

template <class Packet>
std::size_t size_of(const Packet& packet) {
  SizeSink sink;
  put(sink, packet);
  return sink.size;
}

template <class Packet>
void write(const Packet& packet, std::uint8_t* out) {
  WriteSink sink{out};
  put(sink, packet);
}

template <class Packet>
std::optional<std::string> text_problem(const Packet& packet) {
  TextCheckSink sink;
  put(sink, packet);
  return sink.problem;
}

// Each call walks the packet from its start and picks out the window. An encoding of 20 bytes
// taken 8 at a time needs the offsets 0, 8 and 16; the last call writes 4 bytes, as positions past
// the end produce nothing.
template <class Packet>
void write_window(const Packet& packet, std::size_t offset, std::size_t n, std::uint8_t* out) {
  WindowSink sink{offset, offset + n, out};
  put(sink, packet);
}

template <class Packet>
std::vector<std::uint8_t> serialize(const Packet& packet) {
  // Sized by one walk and filled by a second, so the packet must not change between them.
  std::vector<std::uint8_t> out(size_of(packet));
  write(packet, out.data());
  return out;
}

// ---- Decoding. Every get() either fills its target completely or returns the error that stops the packet.

std::unexpected<Error> invalid(std::string text) {
  return fail(std::move(text), ErrorKind::invalid_data);
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  template <std::size_t N>
  Result<std::uint64_t> little() {
    // Checked before anything is taken, so a failed read leaves the position where it was.
    if (rest_.size() < N) return invalid("io error: unexpected end of file");
    std::uint64_t value = 0;
    // On a little-endian machine the N bytes land in the low end of the zeroed value and are the
    // number already; elsewhere it is put together by shifts.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, rest_.data(), N);
    } else {
      for (std::size_t i = 0; i < N; ++i) value |= std::uint64_t{rest_[i]} << (8 * i);
    }
    rest_ = rest_.subspan(N);
    return value;
  }

  // The body of a text whose length was read; a short body is an end of data without a description.
  Result<std::span<const std::uint8_t>> body(std::uint64_t length) {
    // The length comes from the input and is compared in full before it is used; first() itself
    // requires that it fits.
    if (rest_.size() < length) return invalid("io error: ");
    auto bytes = rest_.first(length);
    rest_ = rest_.subspan(length);
    return bytes;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// With two variants the tags 0 and 1 pass and 2 is an error. Callers turn the tag into an enum
// value or a table index without a check of their own.
Result<std::uint32_t> get_tag(Reader& in, std::uint32_t variants) {
  auto tag = in.little<4>();
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag >= variants) {
    return invalid(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", *tag, variants));
  }
  return static_cast<std::uint32_t>(*tag);
}

// A count is taken at its word for the loop, never for the memory reserved up front.
Result<std::uint64_t> get_count(Reader& in) {
  return in.little<8>();
}
// However large the claimed count, no more than kMaxUpfrontElements are reserved; beyond that a
// container grows only as elements are decoded.
std::size_t upfront(std::uint64_t count) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxUpfrontElements));
}

Result<void> get(Reader& in, bool& value);
Result<void> get(Reader& in, std::uint16_t& value);
Result<void> get(Reader& in, std::int32_t& value);
Result<void> get(Reader& in, std::int64_t& value);
Result<void> get(Reader& in, std::string& text);
template <class T>
Result<void> get(Reader& in, std::optional<T>& value);
template <class T>
Result<void> get(Reader& in, std::vector<T>& list);
Result<void> get(Reader& in, TextList& list);
Result<void> get(Reader& in, AclMap& map);
Result<void> get(Reader& in, FileTypes& entry);
template <class... Ts>
Result<void> get(Reader& in, std::variant<Ts...>& value);
template <Record R>
Result<void> get(Reader& in, R& record);

Result<void> get(Reader& in, bool& value) {
  auto byte = in.little<1>();
  if (!byte) return std::unexpected(std::move(byte.error()));
  if (*byte > 1)
    return invalid(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", *byte));
  value = *byte == 1;
  return {};
}

// The reader returns the N bytes zero-extended to 64 bits, and the cast to Int restores the sign:
// ff ff ff ff arrives as 4294967295 and becomes -1 as an int32.
template <std::size_t N, class Int>
Result<void> get_integer(Reader& in, Int& value) {
  auto bits = in.little<N>();
  if (!bits) return std::unexpected(std::move(bits.error()));
  value = static_cast<Int>(*bits);
  return {};
}
Result<void> get(Reader& in, std::uint16_t& value) {
  return get_integer<2>(in, value);
}
Result<void> get(Reader& in, std::int32_t& value) {
  return get_integer<4>(in, value);
}
Result<void> get(Reader& in, std::int64_t& value) {
  return get_integer<8>(in, value);
}

// A text's bytes where they lie: its length, then that many bytes, not yet checked as UTF-8.
Result<std::string_view> get_text_bytes(Reader& in) {
  auto length = in.little<8>();
  if (!length) return std::unexpected(std::move(length.error()));
  auto bytes = in.body(*length);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The view points into the input and is valid only as long as that is.
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<std::string_view> get_text(Reader& in) {
  auto text = get_text_bytes(in);
  if (!text) return text;
  if (auto problem = utf8::error(*text)) return invalid("string is not valid utf8: " + *problem);
  return text;
}

Result<void> get(Reader& in, std::string& text) {
  auto read = get_text(in);
  if (!read) return std::unexpected(std::move(read.error()));
  // Copies the text, so the packet does not hold on to the input.
  text.assign(*read);
  return {};
}

template <class T>
Result<void> get(Reader& in, std::optional<T>& value) {
  auto presence = in.little<1>();
  if (!presence) return std::unexpected(std::move(presence.error()));
  if (*presence > 1) return invalid(fmt::format("tag for enum is not valid, found {}", *presence));
  if (*presence == 0) {
    value.reset();
    return {};
  }
  // The value is created first and then filled in place. After a failure it stays half read, which
  // does no harm because deserialize() drops the packet.
  return get(in, value.emplace());
}

template <class T>
Result<void> get(Reader& in, std::vector<T>& list) {
  auto count = get_count(in);
  if (!count) return std::unexpected(std::move(count.error()));
  list.clear();
  list.reserve(upfront(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    // The first element that fails ends the loop, so a count larger than the data ends in an
    // end-of-file error once a read finds too few bytes.
    if (auto element = get(in, list.emplace_back()); !element) return element;
  }
  return {};
}

// Walked twice: first every text is checked where it lies, as it is read, and the sizes are added up;
// then the texts are copied into storage of exactly that size. What is reserved is what the frame really
// holds, never what its count claims, and the list is never copied as it grows.
Result<void> get(Reader& in, TextList& list) {
  auto count = get_count(in);
  if (!count) return std::unexpected(std::move(count.error()));
  // Copying a Reader copies only its view of the remaining bytes, so `walk` can run ahead while
  // `in` stays at the first text.
  Reader walk = in;
  std::size_t bytes = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto text = get_text(walk);
    if (!text) return std::unexpected(std::move(text.error()));
    bytes += text->size();
  }
  list.clear();
  // The count is now proven by the first walk: that many texts, each with at least its 8-byte
  // length, are present in the input.
  list.reserve(static_cast<std::size_t>(*count), bytes);
  for (std::uint64_t i = 0; i < *count; ++i) list.push_back(*get_text_bytes(in));  // checked above
  return {};
}

Result<void> get(Reader& in, AclMap& map) {
  auto count = get_count(in);
  if (!count) return std::unexpected(std::move(count.error()));
  map.clear();
  map.reserve(upfront(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::string key;
    std::string value;
    if (auto read = get(in, key); !read) return read;
    if (auto read = get(in, value); !read) return read;
    map.insert_or_assign(std::move(key), std::move(value));  // a repeated key keeps its last value
  }
  return {};
}

Result<void> get(Reader& in, FileTypes& entry) {
  // Two kinds exist, and the cast below relies on the tag being 0 or 1.
  auto tag = get_tag(in, 2);
  if (!tag) return std::unexpected(std::move(tag.error()));
  entry.kind = static_cast<FileTypes::Kind>(*tag);
  return get(in, entry.name);
}

// The tag is known only at run time while emplace<I> needs a constant, so a table holds one
// function for each alternative: tag 2 calls the one that creates and fills alternative 2. The tag
// must be below the number of alternatives, which get_tag() has made sure of.
template <class Variant, std::size_t... I>
Result<void> get_alternative(Reader& in, Variant& value, std::uint32_t tag, std::index_sequence<I...>) {
  using Getter = Result<void> (*)(Reader&, Variant&);
  static constexpr Getter getters[] = {
      [](Reader& in, Variant& value) { return get(in, value.template emplace<I>()); }...};
  return getters[tag](in, value);
}

template <class... Ts>
Result<void> get(Reader& in, std::variant<Ts...>& value) {
  auto tag = get_tag(in, sizeof...(Ts));
  if (!tag) return std::unexpected(std::move(tag.error()));
  return get_alternative(in, value, *tag, std::index_sequence_for<Ts...>{});
}

template <Record R>
Result<void> get(Reader& in, R& record) {
  Result<void> status;
  // Stops at the first field that fails.
  std::apply(
      [&](const auto&... fields) {
        // The fold over && reads the fields in Layout order and short-circuits, leaving the error
        // in `status`. Without any fields `status` keeps its initial success.
        static_cast<void>(((status = get(in, record.*fields.member)).has_value() && ...));
      },
      Layout<R>::fields);
  return status;
}

template <class Packet>
Result<Packet> deserialize(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  Packet packet;
  // A packet that failed partway is dropped here, so callers see either a complete one or the
  // error.
  if (auto read = get(in, packet); !read) return std::unexpected(std::move(read.error()));
  return packet;
}

}  // namespace

std::size_t encoded_size(const StorageServerPacket& packet) {
  return size_of(packet);
}
std::size_t encoded_size(const ServerStoragePacket& packet) {
  return size_of(packet);
}

// No length is passed: `out` must have room for encoded_size(packet) bytes.
void encode_to(const StorageServerPacket& packet, std::uint8_t* out) {
  write(packet, out);
}
void encode_to(const ServerStoragePacket& packet, std::uint8_t* out) {
  write(packet, out);
}

// Encoding sends texts unchecked while the decoder refuses a packet with one that is not UTF-8;
// this lets the sender find out beforehand. Without a problem the result is empty.
std::optional<std::string> invalid_text(const StorageServerPacket& packet) {
  return text_problem(packet);
}

// The byte at position `offset` of the encoding goes to out[0], and `out` needs room for at most
// `n` bytes.
void encode_window(const StorageServerPacket& packet, std::size_t offset, std::size_t n, std::uint8_t* out) {
  write_window(packet, offset, n, out);
}
void encode_window(const ServerStoragePacket& packet, std::size_t offset, std::size_t n, std::uint8_t* out) {
  write_window(packet, offset, n, out);
}

std::vector<std::uint8_t> encode(const StorageServerPacket& packet) {
  return serialize(packet);
}
std::vector<std::uint8_t> encode(const ServerStoragePacket& packet) {
  return serialize(packet);
}

// The packet owns copies of its texts, so `bytes` need not outlive the call.
Result<ServerStoragePacket> decode_server_storage(std::span<const std::uint8_t> bytes) {
  return deserialize<ServerStoragePacket>(bytes);
}
Result<StorageServerPacket> decode_storage_server(std::span<const std::uint8_t> bytes) {
  return deserialize<StorageServerPacket>(bytes);
}

}  // namespace cairnshared
