// JSON renderings for the stand-in server's --json output: one object per line.
#pragma once

#include <string>
#include <string_view>

#include "cairnshared/storage/packets.h"

namespace standin {

// A JSON string literal; bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

// The packet as {"id":..., "variant":"...", "fields":{...}} members (without the enclosing braces), so
// that callers can put event members around them. Passwords are left out.
std::string packet_json_members(const cairnshared::StorageServerPacket& packet);

}  // namespace standin
