// UTF-8 validation for decoded texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace cairnshared {

// nullopt for valid UTF-8; otherwise where and how it breaks: "invalid utf-8 sequence of {n} bytes from
// index {i}" (n = the bytes of the maximal invalid prefix of the sequence starting at i) or "incomplete
// utf-8 byte sequence from index {i}" (the text ends inside a sequence that was valid so far).
std::optional<std::string> utf8_error(std::span<const std::uint8_t> text);

}  // namespace cairnshared
