// The byte encoding of packet payloads (no frame header; see bincode_codec.h for frames).
//
// Values are written depth-first in field order with no padding or markers: integers little-endian,
// texts, lists and maps behind an 8-byte count, optionals behind a presence byte, enumerations behind a
// 4-byte tag. The size walk and the encoder are the same visitor run over two sinks, so encoded_size()
// is always exactly what encode() writes.
//
// Decoding checks every read and returns one of these texts (kind invalid_data):
//   "io error: unexpected end of file"             a fixed-size item, length or count is cut short
//   "io error: "                                   a text's body is shorter than its length
//   "invalid value: integer `{}`, expected variant index 0 <= i < {}"   tag out of range
//   "tag for enum is not valid, found {}"          presence byte not 0/1
//   "invalid u8 while decoding bool, expected 0 or 1, found {}"
//   "string is not valid utf8: {}"                 with the UTF-8 checker's description
// Bytes after a complete packet are ignored. A declared count is never trusted for memory: lists reserve
// at most kMaxUpfrontElements and grow as elements actually arrive; a list of texts (TextList) is walked
// first and stored at exactly the size of the texts really there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cairnshared/error.h"
#include "cairnshared/storage/packets.h"

namespace cairnshared {

inline constexpr std::size_t kMaxUpfrontElements = 43'690;

// What a text of `length` bytes takes encoded (its length, then its bytes), and an enumeration's tag: for an
// estimate made before the packet exists.
constexpr std::size_t encoded_text_size(std::size_t length) {
  return 8 + length;
}
inline constexpr std::size_t kEncodedTagSize = 4;

// Exact payload size of a packet.
std::size_t encoded_size(const StorageServerPacket& packet);
std::size_t encoded_size(const ServerStoragePacket& packet);

// Writes exactly encoded_size(packet) bytes at `out`, which must have room for them.
void encode_to(const StorageServerPacket& packet, std::uint8_t* out);
void encode_to(const ServerStoragePacket& packet, std::uint8_t* out);

// The first text of the packet that is not valid UTF-8, described as the decoder would ("string is not
// valid utf8: …"); nullopt when every text is. The encoder writes texts as they are: a packet is checked
// with this before it is handed over, since a peer's decoder refuses the whole frame.
std::optional<std::string> invalid_text(const StorageServerPacket& packet);

// Writes the bytes [offset, offset + n) of the payload at `out` (n bytes of room), walking the whole
// packet: a packet too large to hold encoded at once is encoded one window after the other.
void encode_window(const StorageServerPacket& packet, std::size_t offset, std::size_t n, std::uint8_t* out);
void encode_window(const ServerStoragePacket& packet, std::size_t offset, std::size_t n, std::uint8_t* out);

// The payload of a packet, allocated once at its exact size.
std::vector<std::uint8_t> encode(const StorageServerPacket& packet);
std::vector<std::uint8_t> encode(const ServerStoragePacket& packet);

// A packet from the front of `bytes`; trailing bytes are ignored.
Result<ServerStoragePacket> decode_server_storage(std::span<const std::uint8_t> bytes);
Result<StorageServerPacket> decode_storage_server(std::span<const std::uint8_t> bytes);

// The same decoders selected by type, for code generic over the direction (the frame codec).
template <class Packet>
Result<Packet> decode_packet(std::span<const std::uint8_t> bytes);
template <>
inline Result<ServerStoragePacket> decode_packet<ServerStoragePacket>(std::span<const std::uint8_t> bytes) {
  return decode_server_storage(bytes);
}
template <>
inline Result<StorageServerPacket> decode_packet<StorageServerPacket>(std::span<const std::uint8_t> bytes) {
  return decode_storage_server(bytes);
}

}  // namespace cairnshared
