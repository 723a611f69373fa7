/*
 * Turns a packet from the node into JSON by overload resolution: fields_json() picks the shape for
 * the packet type and value_json() renders the values inside it. Text from the node goes through
 * json_string(), which escapes it so that a record always stays on one line. packet_json_members()
 * ties these together by visiting the variant and looking up its name by index.
 */
#include "packet_json.h"

#include <array>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

namespace standin {

namespace out = cairnshared::storage_server;

namespace {

// Indexed by the position of the alternative in StorageServerInner, so the order here must follow
// the variant and not the alphabet.
constexpr std::array<const char*, 11> kVariantNames = {"Auth",
                                                       "CreateRsyncEndpoint",
                                                       "RemoveRsyncEndpoint",
                                                       "RemoveBackup",
                                                       "ListBackup",
                                                       "StorageInfo",
                                                       "GetAlc",
                                                       "BackupSize",
                                                       "Ping",
                                                       "Pong",
                                                       "AuthV2"};
// Catches an added or removed alternative, but not two names in the wrong order.
static_assert(kVariantNames.size() == std::variant_size_v<cairnshared::StorageServerInner>);

// Length of the valid UTF-8 sequence at the front of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  // The leading bits give the length. For 0xC3, shifting right by 5 leaves 0x6, so two bytes are
  // expected.
  std::size_t n = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  // Covers a stray continuation byte as well as a sequence cut off by the end of the text.
  if (n == 0 || n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// The templates below find these overloads by ordinary lookup, since argument-dependent lookup
// does not search this namespace for the value types. A new overload must therefore be declared
// above the template that calls it.
std::string value_json(std::int32_t v) {
  return fmt::format("{}", v);
}
std::string value_json(std::int64_t v) {
  return fmt::format("{}", v);
}

std::string value_json(const std::optional<std::string>& text) {
  return text ? json_string(*text) : "null";
}

std::string value_json(const cairnshared::DiskSpace& space) {
  return fmt::format(R"({{"used":{},"avail":{},"total":{},"disk_name":{},"used_percent":{}}})",
                     value_json(space.used), value_json(space.avail), value_json(space.total),
                     value_json(space.disk_name), value_json(space.used_percent));
}

std::string value_json(const std::vector<cairnshared::FileTypes>& entries) {
  std::string json = "[";
  for (const auto& entry : entries) {
    // The opening bracket alone has size 1, so the comma is left out before the first element.
    if (json.size() > 1) json += ',';
    fmt::format_to(std::back_inserter(json), R"({{"{}":{}}})",
                   entry.kind == cairnshared::FileTypes::Kind::Dir ? "Dir" : "File", json_string(entry.name));
  }
  return json + "]";
}

std::string value_json(const cairnshared::AclMap& map) {
  std::string json = "{";
  for (const auto& [path, acl] : map) {
    if (json.size() > 1) json += ',';
    json += json_string(path) + ":" + json_string(acl);
  }
  return json + "}";
}

template <class T>
std::string value_json(const cairnshared::ValueResult<T>& result) {
  // An error without a text renders as {"Error":null}, one with an empty text as {"Error":""}.
  if (const auto* error = std::get_if<cairnshared::ResultError>(&result)) {
    return fmt::format(R"({{"Error":{}}})", value_json(error->text));
  }
  return fmt::format(R"({{"Success":{}}})", value_json(std::get<1>(result)));
}

// Names the printed fields one by one, which is what keeps the password out.
std::string fields_json(const out::Auth& auth) {
  return fmt::format(R"({{"username":{}}})", json_string(auth.username));
}
std::string fields_json(const out::AuthV2& auth) {
  return fmt::format(R"({{"version":{},"username":{}}})", auth.version, json_string(auth.username));
}
std::string fields_json(const out::Ping&) {
  return "{}";
}
std::string fields_json(const out::Pong&) {
  return "{}";
}
// Fallback for replies that have a result member. The plain overloads above win for their own
// types, so a packet without a result needs one of its own.
template <class Reply>
std::string fields_json(const Reply& reply) {
  return fmt::format(R"({{"result":{}}})", value_json(reply.result));
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string json = "\"";
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    std::size_t n = utf8_sequence(text);
    if (n == 0) {
      json += "\\ufffd";
      // Moves on by a single byte, so two stray bytes in a row give two replacement characters.
      n = 1;
    } else if (c == '"' || c == '\\') {
      json += '\\';
      json += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(json), "\\u{:04x}", c);
    } else {
      json.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return json + "\"";
}

std::string packet_json_members(const cairnshared::StorageServerPacket& packet) {
  return fmt::format(R"("id":{},"variant":"{}","fields":{})", value_json(packet.id),
                     kVariantNames[packet.inner.index()],
                     std::visit([](const auto& inner) { return fields_json(inner); }, packet.inner));
}

}  // namespace standin
