/*
 * Keeps many texts in one byte buffer with a list of 32-bit end offsets, so that each text starts
 * where the one before it ends.
 */
#include "cairnshared/storage/text_list.h"

#include <limits>
#include <stdexcept>

namespace cairnshared {

TextList::TextList(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) push_back(text);
}

TextList::TextList(std::span<const std::string> texts) {
  for (const std::string& text : texts) push_back(text);
}

std::string_view TextList::operator[](std::size_t index) const {
  // After "ab" and "cde" ends_ holds 2 and 5, so index 1 gives the three bytes from 2. The index
  // must be below the number of texts.
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(bytes_).substr(begin, ends_[index] - begin);
}

void TextList::reserve(std::size_t texts, std::size_t bytes) {
  ends_.reserve(ends_.size() + texts);
  bytes_.reserve(bytes_.size() + bytes);
}

void TextList::push_back(std::string_view text) {
  // Subtracting from the limit cannot wrap, because the stored size never exceeds it, whereas a
  // sum might.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size()) {
    throw std::length_error("a TextList holds at most 4 GiB of text");
  }
  bytes_.append(text);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

void TextList::clear() {
  bytes_.clear();
  ends_.clear();
}

}  // namespace cairnshared
