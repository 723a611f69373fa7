// Byte strings for the packet and codec tests, written as hex ("00 08 00 00 00"; blanks are ignored).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // Holds the first digit of a pair until its partner arrives; -1 means none is pending. Blanks do
  // not reset it, so "0 8" is the single byte 08.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      throw std::invalid_argument("not a hex digit");
    }
    if (high < 0) {
      high = nibble;
    } else {
      // For "1f" this is 1 * 16 + 15 = 31.
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + nibble));
      high = -1;
    }
  }
  // A digit left without a partner is an error, so a mistyped packet fails its test instead of
  // losing half a byte.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return bytes;
}

// The same bytes with `more` appended.
inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> bytes,
                                           const std::vector<std::uint8_t>& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  return bytes;
}
