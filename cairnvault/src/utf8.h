// UTF-8 at the byte level: checking, walking sequence by sequence, and showing bytes that are not UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cairnvault::utf8 {

// One step through a byte string. A well-formed sequence gives its code point; an ill-formed one gives the
// length of its maximal subpart (at least one byte), the unit that one U+FFFD stands for.
struct Sequence {
  std::size_t length;
  char32_t code_point;  // U+FFFD when not valid
  bool valid;
};
Sequence next(std::string_view text, std::size_t at);

bool is_valid(std::string_view text);

// The bytes as text, every ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace cairnvault::utf8
