#include "cairnshared/transport/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace cairnshared {

ByteBuffer::ByteBuffer(std::size_t capacity)
    : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

void ByteBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) clear();  // an emptied buffer starts again at the front, without moving anything
}

std::span<std::uint8_t> ByteBuffer::prepare(std::size_t n) {
  if (capacity_ - end_ < n) {
    const std::size_t used = size();
    if (capacity_ - used >= n) {
      std::memmove(storage_.get(), data(), used);
    } else {
      const std::size_t grown = std::max(capacity_ * 2, used + n);
      auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      if (used != 0) std::memcpy(larger.get(), data(), used);
      storage_ = std::move(larger);
      capacity_ = grown;
    }
    begin_ = 0;
    end_ = used;
  }
  return {storage_.get() + end_, n};
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

}  // namespace cairnshared
