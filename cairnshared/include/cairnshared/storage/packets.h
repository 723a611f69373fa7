// The packets exchanged between the storage node and the backup server.
//
// Every enumeration of the protocol is a std::variant whose alternatives are listed in tag order, so the
// variant index IS the wire tag. Each enumeration keeps its own list: the two packet enumerations share
// names but not tags (ListBackup is tag 5 one way and tag 4 the other).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cairnshared/storage/text_list.h"

namespace cairnshared {

// Names one backup on the node: an rsync module and a directory inside it.
struct RsyncAccess {
  std::string module;
  std::string dir;
  bool operator==(const RsyncAccess&) const = default;
};

// Credentials of an rsync endpoint.
struct RsyncPrivileges {
  std::string username;
  std::string password;  // never rendered
  bool operator==(const RsyncPrivileges&) const = default;
};

// Disk usage exactly as `df -Ph` prints it. Note the wire order: used comes first.
struct DiskSpace {
  std::optional<std::string> used;
  std::optional<std::string> avail;
  std::optional<std::string> total;
  std::optional<std::string> disk_name;
  std::optional<std::string> used_percent;
  bool operator==(const DiskSpace&) const = default;
};

// One entry of a directory listing: tag 0 Dir, tag 1 File.
struct FileTypes {
  enum class Kind : std::uint32_t { Dir = 0, File = 1 };
  Kind kind = Kind::File;
  std::string name;
  bool operator==(const FileTypes&) const = default;
};

// The Error variant of ValueResult: a description, or none.
struct ResultError {
  std::optional<std::string> text;
  bool operator==(const ResultError&) const = default;
};

// Outcome carried by every reply that can fail: index 0 Error, index 1 Success(T).
template <class T>
using ValueResult = std::variant<ResultError, T>;

template <class T>
ValueResult<T> success(T value) {
  return ValueResult<T>(std::in_place_index<1>, std::move(value));
}
template <class T>
ValueResult<T> failure(std::optional<std::string> text) {
  return ValueResult<T>(std::in_place_index<0>, ResultError{std::move(text)});
}

using AclMap = std::unordered_map<std::string, std::string>;

// Messages from the server to the node, alternatives in tag order 0..10.
namespace server_storage {
struct Auth {
  ValueResult<std::int32_t> result;
  bool operator==(const Auth&) const = default;
};
struct CreateRsyncEndpoint {
  RsyncAccess access;
  RsyncPrivileges credentials;
  bool operator==(const CreateRsyncEndpoint&) const = default;
};
struct RemoveRsyncEndpoint {
  std::string module;
  bool operator==(const RemoveRsyncEndpoint&) const = default;
};
struct RemoveBackup {
  RsyncAccess access;
  bool operator==(const RemoveBackup&) const = default;
};
struct BackupSize {
  RsyncAccess access;
  bool skip_hardlinks = false;
  bool operator==(const BackupSize&) const = default;
};
struct ListBackup {
  RsyncAccess access;
  std::string path;
  bool operator==(const ListBackup&) const = default;
};
struct StorageInfo {
  bool operator==(const StorageInfo&) const = default;
};
struct GetAlc {
  RsyncAccess access;
  TextList paths;
  bool operator==(const GetAlc&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct CreateRsyncEndpointV2 {
  RsyncAccess access;
  RsyncPrivileges credentials;
  std::string device_name;
  bool operator==(const CreateRsyncEndpointV2&) const = default;
};
}  // namespace server_storage

using ServerStorageInner =
    std::variant<server_storage::Auth, server_storage::CreateRsyncEndpoint,
                 server_storage::RemoveRsyncEndpoint, server_storage::RemoveBackup,
                 server_storage::BackupSize, server_storage::ListBackup, server_storage::StorageInfo,
                 server_storage::GetAlc, server_storage::Ping, server_storage::Pong,
                 server_storage::CreateRsyncEndpointV2>;

// Messages from the node to the server, alternatives in tag order 0..10.
namespace storage_server {
struct Auth {
  std::string username;
  std::string password;  // never rendered
  bool operator==(const Auth&) const = default;
};
struct CreateRsyncEndpoint {
  ValueResult<std::int32_t> result;
  bool operator==(const CreateRsyncEndpoint&) const = default;
};
struct RemoveRsyncEndpoint {
  ValueResult<std::int32_t> result;
  bool operator==(const RemoveRsyncEndpoint&) const = default;
};
struct RemoveBackup {
  ValueResult<std::int32_t> result;
  bool operator==(const RemoveBackup&) const = default;
};
struct ListBackup {
  ValueResult<std::vector<FileTypes>> result;
  bool operator==(const ListBackup&) const = default;
};
struct StorageInfo {
  ValueResult<DiskSpace> result;
  bool operator==(const StorageInfo&) const = default;
};
struct GetAlc {
  ValueResult<AclMap> result;
  bool operator==(const GetAlc&) const = default;
};
struct BackupSize {
  ValueResult<std::int64_t> result;
  bool operator==(const BackupSize&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct AuthV2 {
  std::uint16_t version = 2;
  std::string username;
  std::string password;  // never rendered
  bool operator==(const AuthV2&) const = default;
};
}  // namespace storage_server

using StorageServerInner = std::variant<storage_server::Auth, storage_server::CreateRsyncEndpoint,
                                        storage_server::RemoveRsyncEndpoint, storage_server::RemoveBackup,
                                        storage_server::ListBackup, storage_server::StorageInfo,
                                        storage_server::GetAlc, storage_server::BackupSize,
                                        storage_server::Ping, storage_server::Pong, storage_server::AuthV2>;

// A packet from the server. `id` identifies the exchange; replies carry it back unchanged.
struct ServerStoragePacket {
  std::optional<std::string> id;
  ServerStorageInner inner;
  bool operator==(const ServerStoragePacket&) const = default;
};

// A packet from the node.
struct StorageServerPacket {
  std::optional<std::string> id;
  StorageServerInner inner;
  bool operator==(const StorageServerPacket&) const = default;
};

// Debug rendering for log lines: type, variant and field names with their values, texts quoted and
// escaped so that one record stays one line, absent values shown as None, every password as "***".
std::string render(const ServerStoragePacket& packet);
std::string render(const StorageServerPacket& packet);

}  // namespace cairnshared
