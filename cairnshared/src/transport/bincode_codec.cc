/*
 * Converts a frame's length to and from a big-endian header, and builds the errors for an
 * over-long frame and a failed stream.
 */
#include "cairnshared/transport/bincode_codec.h"

#include <fmt/format.h>

namespace cairnshared {

std::uint64_t read_frame_length(const std::uint8_t* header) {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) length = (length << 8) | header[i];
  return length;
}

void write_frame_length(std::uint64_t length, std::uint8_t* header) {
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
    // The highest byte goes first: header[0] gets the largest shift and the last byte a shift of
    // 0, mirroring read_frame_length.
    header[i] = static_cast<std::uint8_t>(length >> (8 * (kFrameHeaderSize - 1 - i)));
  }
}

std::unexpected<Error> frame_too_long(std::uint64_t length) {
  return fail(fmt::format("frame of {} bytes is longer than the limit of {} bytes", length, kMaxFrameLength),
              ErrorKind::invalid_data);
}

Error stream_error(const boost::system::error_code& ec) {
  // Codes in these two categories are errno values, so os_error can take the number.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_error(ec.value());
  }
  return Error{ErrorKind::other, ec.message(), ec.value()};
}

}  // namespace cairnshared
