/*
 * Decodes UTF-8 one sequence at a time and builds validation, error texts and lossy conversion on
 * that. next does the decoding, and first_invalid repeats it until a sequence fails, leaving that
 * sequence in found for error to describe. Positions are byte indexes into the text.
 */
#include "cairnshared/utf8.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace cairnshared::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool all_ascii(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

// The first ill-formed sequence at or after `at`, skipping ASCII eight bytes at a time; text.size() when
// there is none.
std::size_t first_invalid(std::string_view text, std::size_t at, Sequence& found) {
  while (at < text.size()) {
    if (at + 8 <= text.size() && all_ascii(text.data() + at)) {
      at += 8;
      continue;
    }
    found = next(text, at);
    if (!found.valid) return at;
    at += found.length;
  }
  return text.size();
}

}  // namespace

// The caller must pass at < text.size(), since the lead byte is read without a check.
Sequence next(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, lead, true, false};

  // The ranges of well-formed UTF-8: the second byte's range depends on the lead (no overlongs, no
  // surrogates, nothing above U+10FFFF); later bytes are plain continuation bytes.
  std::size_t trailing = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, kReplacement, false, false};
  }

  std::size_t length = 1;
  for (; length <= trailing; ++length) {
    // The bytes so far were well formed and the text just ends, which error reports as incomplete
    // rather than invalid.
    if (at + length >= text.size()) return {length, kReplacement, false, true};
    const unsigned char c = byte(at + length);
    // length leaves out the offending byte, so it is looked at again as a possible lead: in E2 82
    // 41 the failure spans 2 bytes and lossy still keeps the 41.
    if (c < low || c > high) return {length, kReplacement, false, false};
    // E2 82 AC builds up as 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (c & 0x3F);
    // Only the second byte has a lead-dependent range; the ones after it get the full one back.
    low = 0x80;
    high = 0xBF;
  }
  return {length, value, true, false};
}

bool is_valid(std::string_view text) {
  Sequence found{};
  return first_invalid(text, 0, found) == text.size();
}

std::optional<std::string> error(std::string_view text) {
  Sequence found{};
  const std::size_t at = first_invalid(text, 0, found);
  if (at == text.size()) return std::nullopt;
  if (found.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", found.length, at);
}

std::string lossy(std::string_view bytes) {
  Sequence found{};
  std::size_t at = first_invalid(bytes, 0, found);
  if (at == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, at));
  // Each replacement takes three bytes and may stand for a single bad one, so the spare 8 is a
  // head start and the string may still grow.
  out.reserve(bytes.size() + 8);
  while (at < bytes.size()) {
    const Sequence s = next(bytes, at);
    if (s.valid) {
      out.append(bytes.substr(at, s.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += s.length;
  }
  return out;
}

}  // namespace cairnshared::utf8
