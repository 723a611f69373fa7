/*
 * Tells whether standard output is the stream named in the environment, by strictly parsing two
 * numbers and comparing them with fstat's.
 */
#include "logging/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>

namespace cairnvault::logs {
namespace {

template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first non-digit, so only the end check rejects "12x".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool names_stream(std::string_view journal_stream, dev_t device, ino_t inode) {
  const auto colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto named_device = decimal<dev_t>(journal_stream.substr(0, colon));
  const auto named_inode = decimal<ino_t>(journal_stream.substr(colon + 1));
  // An empty optional equals no number, so a half that failed to parse, like "12:3" from "8:12:3",
  // gives false.
  return named_device == device && named_inode == inode;
}

bool stdout_is_journal() {
  const char* named = std::getenv("JOURNAL_STREAM");
  struct stat info;
  if (named == nullptr || ::fstat(STDOUT_FILENO, &info) != 0) return false;
  return names_stream(named, info.st_dev, info.st_ino);
}

}  // namespace cairnvault::logs
