// What the parts of a large reply hold in memory while it is built and queued, for the estimates and the
// growth that the reply budget counts (reply_budget.h).
#pragma once

#include <algorithm>
#include <cstddef>

namespace cairnvault {

// A string's own allocation for a text of `length` bytes: none for a short one (libstdc++ keeps 15 bytes
// inside), else malloc's chunk with its header, in steps of 16 bytes and 32 at least.
constexpr std::size_t string_bytes(std::size_t length) {
  constexpr std::size_t kInline = 15;
  return length > kInline ? std::max<std::size_t>(32, (length + 1 + 8 + 15) & ~std::size_t{15}) : 0;
}

}  // namespace cairnvault
