// A growable byte buffer consumed from the front and filled at the back, used for the frame codec's
// receive and send buffers. Consuming only moves an offset; the unread bytes are moved to the front when
// room is needed at the back, and the storage grows only when that is not enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace cairnshared {

class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t capacity);
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  const std::uint8_t* data() const { return storage_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t capacity() const { return capacity_; }
  std::span<const std::uint8_t> bytes() const { return {data(), size()}; }

  // Drops `n` (<= size()) bytes from the front.
  void consume(std::size_t n);
  void clear() { begin_ = end_ = 0; }

  // Room for `n` more bytes at the back; commit() then makes the first `written` of them part of the data.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t written) { end_ += written; }

  void append(std::span<const std::uint8_t> bytes);

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace cairnshared
