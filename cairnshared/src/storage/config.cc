/*
 * Loads the configuration from a TOML file and reports the first problem with the key and, where
 * known, its place. Config::load checks the path, reads the whole file, parses it and passes the
 * root table to read_config. There, one TableReader per table fetches the values, all of them
 * sharing a single error slot. Once that slot is filled, further reads give empty values, so the
 * reading code needs no check after each key, but the slot must be examined before the result is
 * used.
 */
#include "cairnshared/storage/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace cairnshared {
namespace {

std::unexpected<Error> invalid(std::string text) {
  return fail(std::move(text), ErrorKind::invalid_input);
}

std::string position(const toml::source_region& source) {
  if (!source.begin) return {};
  return fmt::format(" at line {}, column {}", source.begin.line, source.begin.column);
}

std::string type_name(toml::node_type type) {
  std::ostringstream out;
  out << type;
  return out.str();
}

// One table of the file, read key by key; keys not asked for are ignored. The first problem found is kept
// in `error` (shared by the readers of nested tables) and the readers give empty values from then on.
class TableReader {
 public:
  // `name` is empty for the root and the dotted path otherwise. `error` is held by reference and
  // must outlive the reader.
  TableReader(const toml::table* table, std::string name, std::optional<Error>& error)
      : table_(table), name_(std::move(name)), error_(error) {}

  // An empty result may be a real empty value or a failure; only the shared error tells them
  // apart.
  std::string string(std::string_view key) const {
    const auto* node = required(key);
    if (!node) return {};
    if (const auto* value = node->as_string()) return value->get();
    wrong_type(key, *node, "a string");
    return {};
  }

  // Only an absent key gives nullopt. A key that is there with the wrong type is an error, so a
  // mistake does not quietly turn into the default.
  std::optional<std::string> optional_string(std::string_view key) const {
    if (!table_ || !table_->contains(key)) return std::nullopt;
    return string(key);
  }

  // TOML integers are 64-bit; the range check is ours so that the message can say what is wrong.
  std::int32_t int32(std::string_view key) const {
    const auto* node = required(key);
    if (!node) return 0;
    const auto* integer = node->as_integer();
    if (!integer) {
      wrong_type(key, *node, "a 32-bit integer");
      return 0;
    }
    const std::int64_t value = integer->get();
    // Compared as 64-bit values before the cast: 2147483648 is reported as out of range instead of
    // wrapping to -2147483648.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      record(fmt::format("invalid value for `{}`: {} is out of range for a 32-bit integer{}", full(key),
                         value, position(node->source())));
      return 0;
    }
    return static_cast<std::int32_t>(value);
  }

  std::optional<std::int32_t> optional_int32(std::string_view key) const {
    if (!table_ || !table_->contains(key)) return std::nullopt;
    return int32(key);
  }

  // When the key is missing or no table, the problem is recorded and the reader returned has a
  // null table, which makes its later lookups come back empty.
  TableReader table(std::string_view key) const {
    const auto* node = required(key);
    const auto* table = node ? node->as_table() : nullptr;
    if (node && !table) wrong_type(key, *node, "a table");
    return TableReader(table, full(key), error_);
  }

  // A missing table reads as one without keys.
  TableReader optional_table(std::string_view key) const {
    // No error is recorded here, and required() stays silent on a null table. A mandatory key read
    // through such a reader would therefore go unreported when the table is absent; read_config
    // asks these tables for optional keys only.
    if (!table_ || !table_->contains(key)) return TableReader(nullptr, full(key), error_);
    return table(key);
  }

  // A problem with a value that has the right type.
  void invalid_value(std::string_view key, std::string_view why) const {
    // The key may be absent, in which case the message carries no position.
    const auto* node = table_ ? table_->get(key) : nullptr;
    record(fmt::format("invalid value for `{}`: {}{}", full(key), why, node ? position(node->source()) : ""));
  }

 private:
  // Builds the name shown in messages: `port` in table `connection` becomes `connection.port`,
  // while a root key stays as it is.
  std::string full(std::string_view key) const {
    return name_.empty() ? std::string(key) : fmt::format("{}.{}", name_, key);
  }

  // Null when the key is missing or an earlier problem was found.
  const toml::node* required(std::string_view key) const {
    if (!table_ || error_) return nullptr;
    if (const auto* node = table_->get(key)) return node;
    if (name_.empty()) {
      record(fmt::format("missing field `{}`", key));
    } else {
      // A missing key has no place of its own, so the position of its table is given.
      record(fmt::format("missing field `{}` in table `{}`{}", key, name_, position(table_->source())));
    }
    return nullptr;
  }

  void wrong_type(std::string_view key, const toml::node& node, std::string_view expected) const {
    record(fmt::format("invalid type for `{}`: expected {}, found {}{}", full(key), expected,
                       type_name(node.type()), position(node.source())));
  }

  // Later problems are dropped, as they may merely follow from the first.
  void record(std::string text) const {
    if (!error_) error_ = Error{ErrorKind::invalid_input, std::move(text), 0};
  }

  const toml::table* table_;
  std::string name_;
  // Being a reference, it can be written from the const methods.
  std::optional<Error>& error_;
};

Result<Config> read_config(const toml::table& root) {
  // Declared before the readers, which all refer to it.
  std::optional<Error> error;
  const TableReader top(&root, "", error);
  // All tables are looked up before any key, so a missing `connection` table is reported ahead of
  // a missing `modules_dir` in `rsync`.
  const TableReader rsync = top.table("rsync");
  const TableReader connection = top.table("connection");
  const TableReader metrics = top.optional_table("metrics");
  const TableReader removal = top.optional_table("removal");
  // Braced initialisation reads the keys in this order, so the first problem reported is the first in it.
  Config config{
      .rsync = {.modules_dir = rsync.string("modules_dir"),
                .secrets_dir = rsync.string("secrets_dir"),
                .rsync_port = rsync.int32("rsync_port")},
      .connection = {.hostname = connection.string("hostname"),
                     .port = connection.int32("port"),
                     .username = connection.string("username"),
                     .password = connection.string("password"),
                     .ca_file = connection.optional_string("ca_file")},
      .backup_dir = top.string("backup_dir"),
      .database_path = top.optional_string("database_path").value_or(kDefaultDatabasePath),
      .state_dir = top.optional_string("state_dir").value_or(kDefaultStateDir),
      .metrics = {.textfile = metrics.optional_string("textfile"),
                  .interval_seconds =
                      metrics.optional_int32("interval_seconds").value_or(kDefaultMetricsInterval)},
      .removal = {.grace_hours = removal.optional_int32("grace_hours").value_or(0)},
  };
  // Skipped after an earlier problem, because the values may then be mere zeros. An interval of 1
  // passes, 0 does not.
  if (!error && config.metrics.interval_seconds < 1)
    metrics.invalid_value("interval_seconds", "must be 1 or more");
  // Both ends are allowed; 0 is also what an absent key gives.
  if (!error && (config.removal.grace_hours < 0 || config.removal.grace_hours > kLongestGraceHours))
    removal.invalid_value("grace_hours", fmt::format("must be between 0 and {}", kLongestGraceHours));
  if (error) return std::unexpected(std::move(*error));
  return config;
}

// Closes the descriptor on every way out.
struct FileDescriptor {
  // Must be an open descriptor, which load() checks first. A copy of this struct would close it
  // twice.
  int fd;
  ~FileDescriptor() { ::close(fd); }
};

// Reads until read() returns 0, since one call may deliver only part of the file.
Result<std::string> read_all(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      Error error = os_error(errno);
      // os_error() sets the kind to `os`; it is replaced so that an unreadable file counts as
      // invalid input like the other failures of load(). The system's message and number stay.
      error.kind = ErrorKind::invalid_input;
      return std::unexpected(std::move(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<Config> Config::load(const std::filesystem::path& path) {
  std::error_code ec;
  // status() follows symbolic links, so a link to a regular file is accepted. The error_code
  // overload reports failures without throwing.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return invalid("Config path doesnt exist");
  if (!std::filesystem::is_regular_file(status)) return invalid("Config path is not pointing to a file!");

  // O_CLOEXEC keeps the descriptor from leaking into a program executed meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return invalid("Cannot open config path for reading!");
  const FileDescriptor file{fd};
  auto text = read_all(file.fd);
  if (!text) return std::unexpected(text.error());

  std::string_view content = *text;
  // Skips a UTF-8 byte order mark. `content` is only a view, so `text` has to live until parsing
  // is done.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  // The TOML reader also rejects text that is not UTF-8, naming the place.
  try {
    const toml::table root = toml::parse(content, std::string_view{path.native()});
    // The values are copied out of `root`, so the Config does not depend on the parsed tree.
    return read_config(root);
  } catch (const toml::parse_error& e) {
    return invalid(fmt::format("{}{}", e.description(), position(e.source())));
  }
}

}  // namespace cairnshared
