/*
 * Parses a request line in three stages: the command word is split off, Fields collects the
 * key=value words, and the function for that command takes out the keys it knows. Taking a key
 * removes it, so whatever is left at the end is an unknown key and the line is refused. Escapes
 * are kept as written until a key is taken, because only then is it known whether commas separate
 * elements. Problems come back as Result errors and not as exceptions. A separate function masks
 * passwords in raw lines for printing.
 */
#include "request_text.h"

#include <charconv>
#include <map>
#include <string>

#include <fmt/format.h>

namespace standin {

using cairnshared::fail;
using cairnshared::Result;
namespace in = cairnshared::server_storage;

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct Value {
  std::string raw;  // as written, escapes not yet applied
  // Escapes are honoured in quoted values alone; elsewhere a backslash is an ordinary character.
  bool quoted = false;
};

// Gives 0 to 15, or -1 for a character that is no hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Applies the escapes of a quoted value; with `split`, unescaped commas end an element.
Result<std::vector<std::string>> decode(const Value& value, bool split) {
  // Starts with one empty element, so the result is never empty and optional_text() can take
  // front() without a test.
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < value.raw.size(); ++i) {
    char c = value.raw[i];
    // An escaped comma does not get here, because the escape branch consumes it together with its
    // backslash. The quoted value a\,b,c thus splits into "a,b" and "c".
    if (split && c == ',') {
      parts.emplace_back();
      continue;
    }
    if (!value.quoted || c != '\\') {
      parts.back() += c;
      continue;
    }
    if (++i == value.raw.size()) return fail("a quoted value ends in a backslash");
    switch (char e = value.raw[i]) {
      case 'n':
        parts.back() += '\n';
        break;
      case 'r':
        parts.back() += '\r';
        break;
      case 't':
        parts.back() += '\t';
        break;
      case 'x': {
        // Looks ahead without moving, and treats the end of the value like a bad digit. For \x41
        // the digits are 4 and 1, and 4 * 16 + 1 = 65 is the letter A.
        int high = i + 1 < value.raw.size() ? hex_digit(value.raw[i + 1]) : -1;
        int low = i + 2 < value.raw.size() ? hex_digit(value.raw[i + 2]) : -1;
        if (high < 0 || low < 0) return fail("\\x needs two hex digits");
        parts.back() += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop itself steps past the x.
        i += 2;
        break;
      }
      case '\\':
      case '"':
      case ',':
        parts.back() += e;
        break;
      default:
        return fail(fmt::format("unknown escape \\{}", e));
    }
  }
  return parts;
}

// The key=value words of one line after its command word.
class Fields {
 public:
  // Reads blank-separated words of the form key, key=value or key="value". It checks the syntax
  // alone; whether a key makes sense is left to the getters and finish().
  static Result<Fields> parse(std::string_view text) {
    Fields fields;
    std::size_t i = 0;
    while (true) {
      while (i < text.size() && is_blank(text[i])) ++i;
      if (i == text.size()) return fields;
      std::size_t start = i;
      while (i < text.size() && !is_blank(text[i]) && text[i] != '=') ++i;
      std::string key(text.substr(start, i - start));
      if (key.empty()) return fail("a word starts with \"=\"");
      // Stays unset for a bare key, which is how flag() tells "error" from "error=".
      std::optional<Value> value;
      if (i < text.size() && text[i] == '=') {
        ++i;
        value.emplace();
        if (i < text.size() && text[i] == '"') {
          value->quoted = true;
          for (++i;; ++i) {
            if (i == text.size()) return fail(fmt::format("unterminated quote in the value of {}", key));
            if (text[i] == '"') break;
            // Copies the backslash here and the character after it below, so an escaped quote does
            // not end the value. The pair stays as written for decode().
            if (text[i] == '\\' && i + 1 < text.size()) value->raw += text[i++];
            value->raw += text[i];
          }
          ++i;
          // Refuses input such as a="b"c, where it would be unclear what belongs to the value.
          if (i < text.size() && !is_blank(text[i]))
            return fail(fmt::format("text after the quote of {}", key));
        } else {
          while (i < text.size() && !is_blank(text[i])) value->raw += text[i++];
        }
      }
      // emplace() leaves an existing key alone and reports false, which is how a repeated key is
      // noticed.
      if (!fields.values_.emplace(key, std::move(value)).second)
        return fail(fmt::format("{} given twice", key));
    }
  }

  bool has(const std::string& key) const { return values_.contains(key); }

  // Consumes a key given without "=value"; false when it is absent or has a value.
  bool flag(const std::string& key) {
    auto it = values_.find(key);
    if (it == values_.end() || it->second) return false;
    values_.erase(it);
    return true;
  }

  // An absent key is no error and gives an empty optional, whereas a key without "=value" is
  // refused. A value that is present is removed from the map even when decoding it fails.
  Result<std::optional<std::string>> optional_text(const std::string& key) {
    auto it = values_.find(key);
    if (it == values_.end()) return std::optional<std::string>();
    if (!it->second) return fail(fmt::format("{} needs a value ({}=...)", key, key));
    auto parts = decode(*it->second, false);
    values_.erase(it);
    if (!parts) return std::unexpected(parts.error());
    return std::optional<std::string>(std::move(parts->front()));
  }

  // The required form of optional_text(): an absent key becomes an error, while an empty value is
  // accepted.
  Result<std::string> text(const std::string& key) {
    auto value = optional_text(key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return fail(fmt::format("missing {}=", key));
    return std::move(**value);
  }

  Result<std::vector<std::string>> list(const std::string& key) {
    auto it = values_.find(key);
    if (it == values_.end() || !it->second) return fail(fmt::format("missing {}=", key));
    Value value = std::move(*it->second);
    values_.erase(it);
    // Makes "paths=" mean no paths at all; decode() would return one empty path.
    if (value.raw.empty()) return std::vector<std::string>();
    return decode(value, true);
  }

  template <class Int>
  Result<Int> number(const std::string& key) {
    auto digits = text(key);
    if (!digits) return std::unexpected(digits.error());
    Int out{};
    // from_chars() stops at the first character that does not fit, so comparing the end refuses
    // "12x". It also takes no leading blank or plus sign, and no minus sign for an unsigned type.
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), out);
    if (ec != std::errc() || end != digits->data() + digits->size()) {
      return fail(fmt::format("{}={} is not a number in range", key, *digits));
    }
    return out;
  }

  Result<bool> boolean(const std::string& key) {
    auto word = text(key);
    if (!word) return std::unexpected(word.error());
    if (*word == "true") return true;
    if (*word == "false") return false;
    return fail(fmt::format("{} must be true or false", key));
  }

  Result<cairnshared::RsyncAccess> access() {
    auto module = text("module");
    if (!module) return std::unexpected(module.error());
    auto dir = text("dir");
    if (!dir) return std::unexpected(dir.error());
    return cairnshared::RsyncAccess{std::move(*module), std::move(*dir)};
  }

  Result<cairnshared::RsyncPrivileges> credentials() {
    auto username = text("username");
    if (!username) return std::unexpected(username.error());
    auto password = text("password");
    if (!password) return std::unexpected(password.error());
    return cairnshared::RsyncPrivileges{std::move(*username), std::move(*password)};
  }

  // Every key must have been used.
  Result<void> finish() const {
    // Must run after the getters, as those remove what they use. With several keys left over, the
    // first in sorted order is named.
    if (values_.empty()) return {};
    return fail(fmt::format("unknown key {}", values_.begin()->first));
  }

 private:
  // Keys not taken yet. The inner optional is empty for a key written without "=".
  std::map<std::string, std::optional<Value>> values_;
};

// Unwraps a Result inside a function that returns a Result.
#define TRY(var, expr)                                             \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

Result<cairnshared::ValueResult<std::int32_t>> auth_result(Fields& fields) {
  // The two sides are equal when both keys are given or neither is, so this demands exactly one of
  // them.
  if (fields.has("success") == fields.has("error")) return fail("Auth takes success[=N] or error[=TEXT]");
  if (fields.has("success")) {
    // A bare "success" means 0. With a value, flag() leaves the key in place for the number below.
    if (fields.flag("success")) return cairnshared::success<std::int32_t>(0);
    TRY(value, fields.number<std::int32_t>("success"));
    return cairnshared::success(value);
  }
  // A bare "error" sends an error without a text, while "error=" sends one whose text is empty.
  if (fields.flag("error")) return cairnshared::failure<std::int32_t>(std::nullopt);
  TRY(text, fields.text("error"));
  return cairnshared::failure<std::int32_t>(std::move(text));
}

// Builds the body for a packet name. Each branch takes just the keys of its own packet, so a key
// that belongs to another one is left over and refused by finish().
Result<cairnshared::ServerStorageInner> packet_inner(std::string_view name, Fields& fields) {
  if (name == "Auth") {
    TRY(result, auth_result(fields));
    return in::Auth{std::move(result)};
  }
  if (name == "CreateRsyncEndpoint") {
    TRY(access, fields.access());
    TRY(credentials, fields.credentials());
    return in::CreateRsyncEndpoint{std::move(access), std::move(credentials)};
  }
  if (name == "CreateRsyncEndpointV2") {
    TRY(access, fields.access());
    TRY(credentials, fields.credentials());
    TRY(device, fields.text("device_name"));
    return in::CreateRsyncEndpointV2{std::move(access), std::move(credentials), std::move(device)};
  }
  if (name == "RemoveRsyncEndpoint") {
    TRY(module, fields.text("module"));
    return in::RemoveRsyncEndpoint{std::move(module)};
  }
  if (name == "RemoveBackup") {
    TRY(access, fields.access());
    return in::RemoveBackup{std::move(access)};
  }
  if (name == "BackupSize") {
    TRY(access, fields.access());
    bool skip = false;
    if (fields.has("skip_hardlinks")) {
      // TRY expands to several statements and declares a variable, so it needs the braces of this
      // block, and the value has to be copied out before the block ends.
      TRY(value, fields.boolean("skip_hardlinks"));
      skip = value;
    }
    return in::BackupSize{std::move(access), skip};
  }
  if (name == "ListBackup") {
    TRY(access, fields.access());
    TRY(path, fields.optional_text("path"));
    // Without path= an empty path is sent, since the packet has no way here to say that it was
    // absent.
    return in::ListBackup{std::move(access), path.value_or("")};
  }
  if (name == "StorageInfo") return in::StorageInfo{};
  if (name == "GetAlc") {
    TRY(access, fields.access());
    TRY(paths, fields.list("paths"));
    return in::GetAlc{std::move(access), cairnshared::TextList(paths)};
  }
  if (name == "Ping") return in::Ping{};
  if (name == "Pong") return in::Pong{};
  return fail(fmt::format("unknown request {}", name));
}

Result<RawBytes> raw_bytes(Fields& fields) {
  TRY(text, fields.text("hex"));
  RawBytes raw;
  // Holds the first digit of a byte until the second arrives; -1 means that none is pending. For
  // "0a ff" the bytes are 0 * 16 + 10 = 10 and 15 * 16 + 15 = 255.
  int high = -1;
  for (char c : text) {
    // Blanks can only come from a quoted value, where they may group the digits.
    if (is_blank(c)) continue;
    int digit = hex_digit(c);
    if (digit < 0) return fail(fmt::format("hex= holds {}", c));
    if (high < 0) {
      high = digit;
    } else {
      raw.bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) return fail("hex= has an odd number of digits");
  return raw;
}

Result<Command> command(std::string_view name, Fields& fields) {
  if (name == "Raw") {
    TRY(raw, raw_bytes(fields));
    return raw;
  }
  if (name == "Sleep") {
    TRY(ms, fields.number<std::uint32_t>("ms"));
    return Sleep{std::chrono::milliseconds(ms)};
  }
  if (name == "Close") return Close{};
  if (name == "Abort") return Abort{};
  if (name == "Stall") return Stall{};
  // Taken for packets alone, so "Close id=1" is refused as an unknown key.
  TRY(id, fields.optional_text("id"));
  TRY(inner, packet_inner(name, fields));
  return cairnshared::ServerStoragePacket{std::move(id), std::move(inner)};
}

#undef TRY

}  // namespace

// Returns an empty optional for a blank or comment line, which callers must keep apart from an
// error. A "#" starts a comment only as the first character after the blanks; later in the line it
// is part of a word.
Result<std::optional<Command>> parse_request_line(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && is_blank(line[start])) ++start;
  if (start == line.size() || line[start] == '#') return std::optional<Command>();
  std::size_t end = start;
  while (end < line.size() && !is_blank(line[end])) ++end;
  std::string_view name = line.substr(start, end - start);
  auto fields = Fields::parse(line.substr(end));
  if (!fields) return std::unexpected(fields.error());
  auto parsed = command(name, *fields);
  if (!parsed) return std::unexpected(parsed.error());
  // Comes last, when the command has taken its keys, so a misspelt key stops the line before
  // anything is sent.
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return std::optional<Command>(std::move(*parsed));
}

// Copies the line and replaces each password value by three stars, whatever its length. It works
// on text that may not parse, because failed lines are printed as well.
std::string without_passwords(std::string_view line) {
  constexpr std::string_view kKey = "password=";
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    // Matches at the start of a word only, so a longer key that merely ends in "password=" is
    // copied unchanged.
    bool word_start = i == 0 || is_blank(line[i - 1]);
    if (!word_start || line.substr(i, kKey.size()) != kKey) {
      out += line[i++];
      continue;
    }
    out += kKey;
    out += "***";
    i += kKey.size();
    if (i < line.size() && line[i] == '"') {
      // Steps over the character after a backslash, so an escaped quote does not end the masking
      // early. Without a closing quote the rest of the line is masked.
      for (++i; i < line.size() && line[i] != '"'; ++i) i += line[i] == '\\';
      ++i;
    } else {
      while (i < line.size() && !is_blank(line[i])) ++i;
    }
  }
  return out;
}

}  // namespace standin
