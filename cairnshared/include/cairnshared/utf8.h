// UTF-8 at the byte level, for the node and the packet codec alike: walking sequence by sequence, checking
// with the decoder's descriptions, and showing bytes that are not UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cairnshared::utf8 {

// One step through a byte string. A well-formed sequence gives its code point; an ill-formed one gives the
// length of its maximal subpart (at least one byte), the unit that one U+FFFD stands for, and whether the
// text ended inside a sequence that was well-formed so far.
struct Sequence {
  std::size_t length;
  char32_t code_point;  // U+FFFD when not valid
  bool valid;
  bool truncated;
};
Sequence next(std::string_view text, std::size_t at);

bool is_valid(std::string_view text);

// nullopt for valid UTF-8; otherwise where and how it breaks: "invalid utf-8 sequence of {n} bytes from
// index {i}" (n = the bytes of the maximal invalid prefix of the sequence starting at i) or "incomplete
// utf-8 byte sequence from index {i}" (the text ends inside a sequence that was valid so far).
std::optional<std::string> error(std::string_view text);

// The bytes as text, every ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace cairnshared::utf8
