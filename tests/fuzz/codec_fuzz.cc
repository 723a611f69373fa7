// Fuzz target for the packet decoders and the frame codec's decode step.
//
// The input is read three ways: as the payload of a packet from the server, as the payload of a packet
// from the node, and as a byte stream of frames arriving in two reads. Besides the sanitizers' checks it
// asserts that everything that decodes encodes to exactly encoded_size() bytes and decodes back to the
// same value, and that the decode step consumes whole frames only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cairnshared/storage/packets.h"
#include "cairnshared/transport/bincode.h"
#include "cairnshared/transport/bincode_codec.h"
#include "cairnshared/transport/byte_buffer.h"

namespace {

using namespace cairnshared;

void require(bool condition) {
  if (!condition) std::abort();
}

template <class Packet>
void check_round_trip(const Packet& packet) {
  const std::vector<std::uint8_t> bytes = encode(packet);
  require(bytes.size() == encoded_size(packet));
  const Result<Packet> again = decode_packet<Packet>(bytes);
  require(again.has_value() && *again == packet);
  require(!render(packet).empty());
}

template <class Packet>
void check_payload(std::span<const std::uint8_t> data) {
  const Result<Packet> packet = decode_packet<Packet>(data);
  if (packet) {
    check_round_trip(*packet);
  } else {
    require(packet.error().kind == ErrorKind::invalid_data && !packet.error().text.empty());
  }
}

// Takes every complete frame off the buffer, checking that each step consumes exactly one frame.
template <class Packet>
void drain(ByteBuffer& buffer) {
  for (;;) {
    const std::size_t before = buffer.size();
    const std::uint64_t length = before >= kFrameHeaderSize ? read_frame_length(buffer.data()) : 0;
    std::optional<Result<Packet>> item = BincodeCodec<Packet, Packet>::decode(buffer);
    if (!item) {
      require(buffer.size() == before);
      return;
    }
    if (length > kMaxFrameLength) {
      require(!*item && item->error().kind == ErrorKind::invalid_data && buffer.empty());
      return;
    }
    require(buffer.size() == before - kFrameHeaderSize - length);
    if (*item) {
      ByteBuffer framed(kSendBufferCapacity);
      BincodeCodec<Packet, Packet>::encode(**item, framed);
      std::optional<Result<Packet>> again = BincodeCodec<Packet, Packet>::decode(framed);
      require(again && *again && **again == **item && framed.empty());
    } else {
      require(item->error().kind == ErrorKind::invalid_data);
    }
  }
}

template <class Packet>
void check_stream(std::span<const std::uint8_t> data) {
  // The first byte chooses where the stream is cut into two reads.
  const std::size_t cut = data.empty() ? 0 : data[0] % (data.size() + 1);
  ByteBuffer buffer(kReceiveBufferCapacity);
  buffer.append(data.first(cut));
  drain<Packet>(buffer);
  buffer.append(data.subspan(cut));
  drain<Packet>(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_payload<ServerStoragePacket>(bytes);
  check_payload<StorageServerPacket>(bytes);
  check_stream<ServerStoragePacket>(bytes);
  check_stream<StorageServerPacket>(bytes);
  return 0;
}
