/*
 * Holds unread bytes between begin_ and end_ of one heap block, with free space behind them. A
 * writer calls prepare, fills the returned span and commits what it wrote, as append does; a
 * reader consumes from the front.
 */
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
  // Doubling keeps repeated appends cheap: capacity 8 holding 6 and asked for 4 more grows to
  // max(16, 10) = 16.
  return make_room(n, std::max(capacity_ * 2, size() + n));
}

std::span<std::uint8_t> ByteBuffer::prepare_exact(std::size_t n) {
  return make_room(n, size() + n);
}

std::span<std::uint8_t> ByteBuffer::make_room(std::size_t n, std::size_t grown) {
  if (capacity_ - end_ < n) {
    const std::size_t used = size();
    // Capacity 10 with bytes 6 to 9 unread has 1 free at the end, so a request for 4 slides the 3
    // bytes down instead of allocating.
    if (capacity_ - used >= n) {
      std::memmove(storage_.get(), data(), used);
    } else {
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

bool ByteBuffer::release(std::size_t keep) {
  if (!empty() || capacity_ <= keep) return false;
  storage_.reset();  // the large storage goes before the small one is made
  storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(keep);
  capacity_ = keep;
  return true;
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

}  // namespace cairnshared
