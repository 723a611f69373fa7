// UTF-8 checking, walking and lossy rendering, shared by the packet codec and the node.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cairnshared/utf8.h"

namespace cairnshared::utf8 {
namespace {

// The expected texts pin both the byte index and the length of the break. In "abcdefgh\xC0\x80"
// eight good bytes come first, so the index is 8, and 0xC0 can't start any sequence, so one byte
// is bad. "a\xE2\x82" stops where a third byte could still follow and is incomplete; with 0x41
// there instead, the same two bytes are invalid.
TEST(Utf8, ErrorsDescribeTheFirstBreakAsTheDecoderDoes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"plain ascii, longer than eight bytes", std::nullopt},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"abcdefgh\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"a\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error(text), problem);
    EXPECT_EQ(is_valid(text), !problem.has_value());
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  EXPECT_EQ(lossy("/a/\xC3\xA9/b"), "/a/\xC3\xA9/b");
  // 0xFF starts nothing and 0xC3 lacks its continuation byte, so each gets its own U+FFFD, while
  // E2 82 below is one cut-off sequence and gets a single one.
  EXPECT_EQ(lossy("/a/\xFF\xC3/b"), "/a/\xEF\xBF\xBD\xEF\xBF\xBD/b");
  EXPECT_EQ(lossy("/\xE2\x82/x"), "/\xEF\xBF\xBD/x");
  EXPECT_EQ(lossy("abcdefghij\xF0\x9F\x98"), "abcdefghij\xEF\xBF\xBD");
}

TEST(Utf8, NextWalksCodePoints) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xFF";
  std::u32string points;
  for (std::size_t at = 0; at < text.size();) {
    const Sequence s = next(text, at);
    points += s.code_point;
    // The lengths 1, 2, 3 and 1 move `at` through 1, 3 and 6 to 7; a zero length would loop
    // forever.
    at += s.length;
  }
  EXPECT_EQ(points, U"a\u00e9\u20ac\ufffd");
}

}  // namespace
}  // namespace cairnshared::utf8
