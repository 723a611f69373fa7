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
  // Bytes that fit behind the data without moving it.
  std::size_t tail_room() const { return capacity_ - end_; }
  std::span<const std::uint8_t> bytes() const { return {data(), size()}; }

  // Drops `n` (<= size()) bytes from the front.
  void consume(std::size_t n);
  void clear() { begin_ = end_ = 0; }

  // Room for `n` more bytes at the back; commit() then makes the first `written` of them part of the data.
  // The storage at least doubles when it must grow, so that many small appends copy little.
  std::span<std::uint8_t> prepare(std::size_t n);
  // The same, growing the storage to exactly size() + n: for a caller that sizes its requests itself.
  std::span<std::uint8_t> prepare_exact(std::size_t n);
  void commit(std::size_t written) { end_ += written; }

  // An empty buffer whose storage is larger than `keep` bytes gets storage of `keep` bytes instead, and
  // the larger one is freed. True when it did.
  bool release(std::size_t keep);

  void append(std::span<const std::uint8_t> bytes);

 private:
  std::span<std::uint8_t> make_room(std::size_t n, std::size_t grown);

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace cairnshared
