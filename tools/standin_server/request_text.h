// The stand-in server's request lines: one request a line, in a readable text form.
//
//   <Command> [key=value ...] [flag ...]
//
// Values run to the next blank, or are double-quoted with the escapes \\ \" \n \r \t \, and \xHH (one raw
// byte). List values (`paths`) are split at commas that are not escaped. Every packet takes an optional
// `id=TEXT` (absent when not given; `id=""` is the empty id). Commands:
//
// clang-format off
//   Auth success[=N] | Auth error[=TEXT]   the answer to the node's log-in (no TEXT: Error without text)
//   CreateRsyncEndpoint module= dir= username= password=
//   CreateRsyncEndpointV2 module= dir= username= password= device_name=
//   RemoveRsyncEndpoint module=
//   RemoveBackup module= dir=
//   BackupSize module= dir= [skip_hardlinks=true|false]
//   ListBackup module= dir= [path=]
//   StorageInfo | Ping | Pong
//   GetAlc module= dir= paths=a,b,...
//   Raw hex=HEX    these bytes as they are (a frame header, a bad payload ...); quote HEX to add blanks
//   Sleep ms=N     pause before the next line
//   Close          end the current connection (TLS close, then TCP close)
//   Abort          end the current connection at once: no TLS close, the TCP connection is reset
//   Stall          stop reading from the current connection (its receive buffer shrunk to the least),
//                  until Close or Abort ends it: the node's writes back up
// clang-format on
//
// Blank lines and lines starting with "#" are nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cairnshared/error.h"
#include "cairnshared/storage/packets.h"

namespace standin {

struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
struct Sleep {
  std::chrono::milliseconds duration;
};
struct Close {};
struct Abort {};
struct Stall {};

using Command = std::variant<cairnshared::ServerStoragePacket, RawBytes, Sleep, Close, Abort, Stall>;

// nullopt for a blank or comment line; an error names what is wrong with the line.
cairnshared::Result<std::optional<Command>> parse_request_line(std::string_view line);

// The line with the value of every password= shown as ***, for echoing it.
std::string without_passwords(std::string_view line);

}  // namespace standin
