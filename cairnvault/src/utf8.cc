/*
 * Decodes UTF-8 one sequence at a time: `next` judges the bytes at an offset, and `is_valid` and
 * `lossy` advance by the length it reports. That length is at least one, so their loops end.
 * `next` reads its first byte unchecked, so the offset must lie inside the text.
 */
#include "utf8.h"

namespace cairnvault::utf8 {

Sequence next(std::string_view text, std::size_t at) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, lead, true};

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
    // A continuation byte, C0, C1 or F5 to FF cannot begin a sequence.
    return {1, kReplacement, false};
  }

  std::size_t length = 1;
  // Only the second byte meets the narrowed range. E2 82 AC goes 0x02, 0x82, 0x20AC; E2 82 41
  // stops with length 2, so 41 is read next as a lead.
  for (; length <= trailing; ++length) {
    if (at + length >= text.size()) return {length, kReplacement, false};
    const unsigned char c = byte(at + length);
    if (c < low || c > high) return {length, kReplacement, false};
    value = (value << 6) | (c & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {length, value, true};
}

bool is_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Sequence s = next(text, at);
    if (!s.valid) return false;
    at += s.length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  // A lone bad byte grows to three, so the result may outgrow this.
  out.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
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

}  // namespace cairnvault::utf8
