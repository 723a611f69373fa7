// The shape of every record of the packet model, stated once: its name, and its fields in wire order with
// their names. The encoder, the size walk, the decoder and the debug rendering all walk these tables, so a
// field cannot be added to one of them and forgotten in another.
//
// A record with one unnamed field is a single-payload variant (rendered `Name(value)`); a record without
// fields is a unit variant (rendered `Name`). Enumerations are std::variant, the index being the tag.
#pragma once

#include <string_view>
#include <tuple>

#include "cairnshared/storage/packets.h"

namespace cairnshared {

// Ties a name to a pointer to member, so one table serves both directions: `record.*member` reads
// a field when encoding or rendering and writes it when decoding. Member keeps the field's exact
// type, which lets a walker pick the handling at compile time.
template <class Record, class Member>
struct Field {
  std::string_view name;  // empty for the payload of a single-payload variant
  Member Record::*member;
  bool secret;  // rendered as "***", never as its value
};

// Both types are deduced from the pointer: `field("dir", &RsyncAccess::dir)` gives a
// Field<RsyncAccess, type of dir>. The name is held as a view, so it must outlive the table;
// string literals do.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member, false};
}
// Differs from field() only in the flag. A password declared with field() compiles just as well
// and would then be rendered in clear, so the choice has to be made here.
template <class Record, class Member>
constexpr Field<Record, Member> secret_field(std::string_view name, Member Record::*member) {
  return {name, member, true};
}
// The empty name is what marks a single-payload variant. The flag is fixed to false, so a secret
// payload cannot be declared through this helper.
template <class Record, class Member>
constexpr Field<Record, Member> payload(Member Record::*member) {
  return {{}, member, false};
}

template <class T>
struct Layout;  // defined for records only

// Without a specialisation Layout<T> is incomplete, so the expression is invalid and the concept
// is false instead of a compile error. Only `fields` is tested, not `name`. A specialisation must
// be visible before the concept is first checked for its type.
template <class T>
concept Record = requires {
  Layout<T>::fields;
};

// Shapes shared by many variants: a single payload, or no fields at all.
template <auto Member>
struct SinglePayload {
  // Class template argument deduction makes this a tuple of one Field, with the record type taken
  // from the member pointer itself; the deriving Layout adds just its name.
  static constexpr std::tuple fields{payload(Member)};
};
// The empty tuple still satisfies Record, so a unit variant goes through the same walk as other
// records, with zero steps, and is not mistaken for a type that has no table.
struct NoFields {
  static constexpr std::tuple<> fields{};
};

template <>
struct Layout<RsyncAccess> {
  static constexpr std::string_view name = "RsyncAccess";
  // Each entry carries its own pointer, so swapping two of them still compiles but changes the
  // bytes on the wire: module must stay ahead of dir.
  static constexpr auto fields =
      std::tuple{field("module", &RsyncAccess::module), field("dir", &RsyncAccess::dir)};
};
template <>
struct Layout<RsyncPrivileges> {
  static constexpr std::string_view name = "RsyncPrivileges";
  // The secret flag is per field: the username stays readable in debug output while the password
  // is masked.
  static constexpr auto fields = std::tuple{field("username", &RsyncPrivileges::username),
                                            secret_field("password", &RsyncPrivileges::password)};
};
template <>
struct Layout<DiskSpace> {
  static constexpr std::string_view name = "DiskSpace";
  // disk_name stands between total and used_percent, so the numbers are not contiguous on the
  // wire; grouping them would break the format.
  static constexpr auto fields = std::tuple{
      field("used", &DiskSpace::used), field("avail", &DiskSpace::avail), field("total", &DiskSpace::total),
      field("disk_name", &DiskSpace::disk_name), field("used_percent", &DiskSpace::used_percent)};
};
// `fields` is inherited, and lookup through Layout<ResultError>::fields finds it in the base, so
// Record holds here too.
template <>
struct Layout<ResultError> : SinglePayload<&ResultError::text> {
  // Not the C++ type's name: rendering takes this string, so the type can be renamed without
  // changing the output.
  static constexpr std::string_view name = "Error";
};

// Messages from the server.
template <>
struct Layout<server_storage::Auth> : SinglePayload<&server_storage::Auth::result> {
  // The node's message is called "Auth" as well; the namespaces make them distinct types with
  // separate tables, here one result, there a username and a password.
  static constexpr std::string_view name = "Auth";
};
template <>
struct Layout<server_storage::CreateRsyncEndpoint> {
  using R = server_storage::CreateRsyncEndpoint;
  static constexpr std::string_view name = "CreateRsyncEndpoint";
  static constexpr auto fields =
      std::tuple{field("access", &R::access), field("credentials", &R::credentials)};
};
template <>
struct Layout<server_storage::RemoveRsyncEndpoint>
    : SinglePayload<&server_storage::RemoveRsyncEndpoint::module> {
  static constexpr std::string_view name = "RemoveRsyncEndpoint";
};
template <>
struct Layout<server_storage::RemoveBackup> : SinglePayload<&server_storage::RemoveBackup::access> {
  static constexpr std::string_view name = "RemoveBackup";
};
template <>
struct Layout<server_storage::BackupSize> {
  using R = server_storage::BackupSize;
  static constexpr std::string_view name = "BackupSize";
  static constexpr auto fields =
      std::tuple{field("access", &R::access), field("skip_hardlinks", &R::skip_hardlinks)};
};
template <>
struct Layout<server_storage::ListBackup> {
  using R = server_storage::ListBackup;
  static constexpr std::string_view name = "ListBackup";
  static constexpr auto fields = std::tuple{field("access", &R::access), field("path", &R::path)};
};
template <>
struct Layout<server_storage::StorageInfo> : NoFields {
  static constexpr std::string_view name = "StorageInfo";
};
template <>
struct Layout<server_storage::GetAlc> {
  using R = server_storage::GetAlc;
  static constexpr std::string_view name = "GetAlc";
  static constexpr auto fields = std::tuple{field("access", &R::access), field("paths", &R::paths)};
};
template <>
struct Layout<server_storage::Ping> : NoFields {
  static constexpr std::string_view name = "Ping";
};
template <>
struct Layout<server_storage::Pong> : NoFields {
  static constexpr std::string_view name = "Pong";
};
// Repeats the two fields of CreateRsyncEndpoint in the same order and adds device_name last.
// Bincode writes no field names or count, so adding the field to the older record would have
// changed that record's encoding.
template <>
struct Layout<server_storage::CreateRsyncEndpointV2> {
  using R = server_storage::CreateRsyncEndpointV2;
  static constexpr std::string_view name = "CreateRsyncEndpointV2";
  static constexpr auto fields =
      std::tuple{field("access", &R::access), field("credentials", &R::credentials),
                 field("device_name", &R::device_name)};
};

// Messages from the node.
template <>
struct Layout<storage_server::Auth> {
  using R = storage_server::Auth;
  static constexpr std::string_view name = "Auth";
  static constexpr auto fields =
      std::tuple{field("username", &R::username), secret_field("password", &R::password)};
};
// Shares its name with the server's message but not its shape: access and credentials come in, a
// single result goes back. The tables up to BackupSize follow the same pattern.
template <>
struct Layout<storage_server::CreateRsyncEndpoint>
    : SinglePayload<&storage_server::CreateRsyncEndpoint::result> {
  static constexpr std::string_view name = "CreateRsyncEndpoint";
};
template <>
struct Layout<storage_server::RemoveRsyncEndpoint>
    : SinglePayload<&storage_server::RemoveRsyncEndpoint::result> {
  static constexpr std::string_view name = "RemoveRsyncEndpoint";
};
template <>
struct Layout<storage_server::RemoveBackup> : SinglePayload<&storage_server::RemoveBackup::result> {
  static constexpr std::string_view name = "RemoveBackup";
};
template <>
struct Layout<storage_server::ListBackup> : SinglePayload<&storage_server::ListBackup::result> {
  static constexpr std::string_view name = "ListBackup";
};
template <>
struct Layout<storage_server::StorageInfo> : SinglePayload<&storage_server::StorageInfo::result> {
  static constexpr std::string_view name = "StorageInfo";
};
template <>
struct Layout<storage_server::GetAlc> : SinglePayload<&storage_server::GetAlc::result> {
  static constexpr std::string_view name = "GetAlc";
};
template <>
struct Layout<storage_server::BackupSize> : SinglePayload<&storage_server::BackupSize::result> {
  static constexpr std::string_view name = "BackupSize";
};
template <>
struct Layout<storage_server::Ping> : NoFields {
  static constexpr std::string_view name = "Ping";
};
template <>
struct Layout<storage_server::Pong> : NoFields {
  static constexpr std::string_view name = "Pong";
};
template <>
struct Layout<storage_server::AuthV2> {
  using R = storage_server::AuthV2;
  static constexpr std::string_view name = "AuthV2";
  // The version comes first, so this is not Auth with a field appended: bytes of one cannot be
  // decoded as the other.
  static constexpr auto fields = std::tuple{field("version", &R::version), field("username", &R::username),
                                            secret_field("password", &R::password)};
};

// The packets.
template <>
struct Layout<ServerStoragePacket> {
  static constexpr std::string_view name = "ServerStoragePacket";
  // The id precedes the message, so it is decoded before `inner`. Nothing here lists what `inner`
  // can hold: a new message needs its own table above and a place in the type of `inner`.
  static constexpr auto fields =
      std::tuple{field("id", &ServerStoragePacket::id), field("inner", &ServerStoragePacket::inner)};
};
// Has the same two-field shape as ServerStoragePacket but stays a separate type, which lets
// BincodeCodec tell the two directions apart by its template arguments.
template <>
struct Layout<StorageServerPacket> {
  static constexpr std::string_view name = "StorageServerPacket";
  static constexpr auto fields =
      std::tuple{field("id", &StorageServerPacket::id), field("inner", &StorageServerPacket::inner)};
};

}  // namespace cairnshared
