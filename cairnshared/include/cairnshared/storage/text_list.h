// A list of texts kept in two blocks: the bytes of all texts one after the other, and where each text
// ends. The server asks for ACLs by the million paths; one std::string per path costs 32 bytes, plus an
// allocation of its own for a path longer than 15 bytes, two to three times the bytes the path took in
// its frame. Here a text costs its bytes and 4 more.
//
// The texts of one list hold at most UINT32_MAX bytes together: push_back throws std::length_error
// beyond, as a vector does beyond its max_size() (a frame is far smaller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cairnshared {

class TextList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    Iterator(const TextList* list, std::size_t index) : list_(list), index_(index) {}
    std::string_view operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const TextList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  TextList() = default;
  TextList(std::initializer_list<std::string_view> texts);
  explicit TextList(std::span<const std::string> texts);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const;
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  // Room for `texts` more texts of `bytes` bytes together: adding them allocates nothing more.
  void reserve(std::size_t texts, std::size_t bytes);
  void push_back(std::string_view text);
  void clear();

  // The same texts in the same order.
  bool operator==(const TextList&) const = default;

 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace cairnshared
