#include "utf8.h"

#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace cairnshared {
namespace {

bool continuation(std::uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the sequence a lead byte starts; 0 for bytes that cannot start one (including overlong C0/C1
// and leads past U+10FFFF).
std::size_t sequence_length(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The second byte has a narrower range after some leads: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool valid_second(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return continuation(second);
  }
}

bool all_ascii(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::optional<std::string> utf8_error(std::span<const std::uint8_t> text) {
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size && all_ascii(text.data() + i)) {
      i += 8;
      continue;
    }
    const std::uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(lead);
    auto invalid = [&](std::size_t bytes) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bytes, i);
    };
    if (length == 0) return invalid(1);
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const bool valid = k == 1 ? valid_second(lead, text[i + 1]) : continuation(text[i + k]);
      if (!valid) return invalid(k);
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace cairnshared
