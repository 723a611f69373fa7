// Debug rendering of packets, shaped like the data: `StorageServerPacket { id: Some("7"), inner:
// BackupSize(Success(1024)) }`. Texts are quoted with control characters escaped, so that a rendered
// packet never breaks its log record over several lines; passwords show as ***.
#include "cairnshared/storage/packets.h"

#include <cstdint>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "cairnshared/transport/packet_layout.h"

namespace cairnshared {
namespace {

using Out = std::string;

void escape_into(Out& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test below.
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        // Inside the switch, `continue` goes on with the next byte of the loop and so skips the
        // plain copy at its end.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
      continue;
    }
    // The line breaks that UTF-8 adds beyond ASCII: C1 controls (NEL among them), U+2028 and U+2029.
    const auto next = [&](std::size_t k) {
      // Past the end this gives 0, which matches none of the ranges below, so a sequence cut short
      // at the end of the text is copied as it is.
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next(1));
      i += 1;
      continue;
    }
    if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", 0x2000 + (next(2) - 0x80));
      i += 2;
      continue;
    }
    out += static_cast<char>(byte);
  }
  out += '"';
}

// Declared ahead of all bodies because the templates call each other for nested types. For an
// argument such as a vector from std, lookup inside a template would not find an overload declared
// after it.
void render(Out& out, bool value);
void render(Out& out, std::uint16_t value);
void render(Out& out, std::int32_t value);
void render(Out& out, std::int64_t value);
void render(Out& out, std::string_view text);
template <class T>
void render(Out& out, const std::optional<T>& value);
template <class T>
void render(Out& out, const std::vector<T>& list);
void render(Out& out, const TextList& list);
void render(Out& out, const AclMap& map);
void render(Out& out, const FileTypes& entry);
template <class T>
void render(Out& out, const ValueResult<T>& result);
template <class... Ts>
void render(Out& out, const std::variant<Ts...>& value);
template <Record R>
void render(Out& out, const R& record);

// Fixed words are appended with `out +=` and not passed to render(): a string literal would
// convert to bool here sooner than to string_view.
void render(Out& out, bool value) {
  out += value ? "true" : "false";
}
void render(Out& out, std::uint16_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}
void render(Out& out, std::int32_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}
void render(Out& out, std::int64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}
void render(Out& out, std::string_view text) {
  escape_into(out, text);
}

template <class T>
void render(Out& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  render(out, *value);
  out += ')';
}

template <class List>
void render_list(Out& out, const List& list) {
  out += '[';
  bool first = true;
  for (const auto& element : list) {
    if (!first) out += ", ";
    first = false;
    render(out, element);
  }
  out += ']';
}
template <class T>
void render(Out& out, const std::vector<T>& list) {
  render_list(out, list);
}
void render(Out& out, const TextList& list) {
  render_list(out, list);
}

void render(Out& out, const AclMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    render(out, key);
    out += ": ";
    render(out, value);
  }
  out += '}';
}

void render(Out& out, const FileTypes& entry) {
  out += entry.kind == FileTypes::Kind::Dir ? "Dir(" : "File(";
  render(out, entry.name);
  out += ')';
}

// An error is rendered as its own type is, without a wrapper. Only a value gets one: 1024 shows as
// Success(1024).
template <class T>
void render(Out& out, const ValueResult<T>& result) {
  if (const auto* error = std::get_if<ResultError>(&result)) {
    render(out, *error);
    return;
  }
  out += "Success(";
  render(out, std::get<1>(result));
  out += ')';
}

// Adds nothing of its own; the reader tells the alternatives apart by what each one renders to.
template <class... Ts>
void render(Out& out, const std::variant<Ts...>& value) {
  std::visit([&](const auto& alternative) { render(out, alternative); }, value);
}

// Works from the Layout of the record, which gives three shapes: `Name(value)` for a single field
// without a name, `Name { a: 1, b: 2 }` for other records with fields, and the bare name for a
// record without any.
template <Record R>
void render(Out& out, const R& record) {
  constexpr auto& fields = Layout<R>::fields;
  out += Layout<R>::name;
  // Decided at compile time, since std::get<0> would not compile for an empty field list.
  if constexpr (std::tuple_size_v<std::remove_cvref_t<decltype(fields)>> == 1) {
    if (std::get<0>(fields).name.empty()) {
      out += '(';
      render(out, record.*std::get<0>(fields).member);
      out += ')';
      return;
    }
  }
  if constexpr (std::tuple_size_v<std::remove_cvref_t<decltype(fields)>> != 0) {
    out += " { ";
    bool first = true;
    // The comma operators run from left to right, so the separator is chosen before `first` is
    // cleared. For a secret field the value is not read at all and the mask has a fixed length, so
    // not even the size of the value shows. The cast to void gives both branches of the
    // conditional the same type.
    std::apply(
        [&](const auto&... field) {
          ((out += first ? "" : ", ", first = false, out += field.name, out += ": ",
            field.secret ? void(out += "***") : render(out, record.*field.member)),
           ...);
        },
        fields);
    out += " }";
  }
}

template <class Packet>
std::string render_packet(const Packet& packet) {
  Out out;
  render(out, packet);
  return out;
}

}  // namespace

std::string render(const ServerStoragePacket& packet) {
  return render_packet(packet);
}
std::string render(const StorageServerPacket& packet) {
  return render_packet(packet);
}

}  // namespace cairnshared
