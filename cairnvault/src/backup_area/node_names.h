// The names the node keeps for itself inside the backup area. No request names, lists or counts what they
// name, and the rsync daemon hides them from every client (node_names_exclude_line, in each module file), so
// that no client sees, changes or deletes what waits under them:
//   {backup_dir}/.cairnvault-removals/area-id   backup_dir's identity marker (disk_guard.h); older versions
//                                               also kept removed backups in that directory
//   {module}/.cairnvault-volume-id              the identity marker of a module that is a file system of its
//                                               own (a customer's volume, a bind mount)
//   {dir}/.cairnvault-removed-{16 hex digits}   a removed backup waiting for its space to be freed, beside
//   the
//                                               name it had (removal_place.h)
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cairnvault {

inline constexpr char kNodeDirName[] = ".cairnvault-removals";
inline constexpr char kAreaMarkerName[] = "area-id";
inline constexpr char kVolumeMarkerName[] = ".cairnvault-volume-id";
inline constexpr char kRemovedPrefix[] = ".cairnvault-removed-";

// Whether a name in the backup area is one of the node's own, wherever it stands.
bool is_node_name(std::string_view name);

// A new name for a backup waiting to be freed: kRemovedPrefix and 16 random hex digits, which no client can
// guess.
std::string new_removed_name();

// find's arguments that leave the node's names out of what it walks: "( -name … -o … ) -prune -o", to go
// before the tests of what is counted.
std::vector<std::string> find_prune_arguments();

// The line of an rsync module file that makes the rsync daemon treat the node's names as absent: a client
// can neither read, write nor delete them (they are never deleted from the module either).
inline constexpr char kRsyncExcludeLine[] = "exclude = .cairnvault-removed-* /.cairnvault-volume-id\n";

}  // namespace cairnvault
