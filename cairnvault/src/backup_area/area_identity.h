// Which file system backup_dir must be, so that a disk that is not mounted is never taken for the backup
// area: the empty mount point it leaves would otherwise be answered for (another disk's figures, backups
// "missing"), written into (new backups on the root file system, hidden once the disk is mounted over them)
// and removed from.
//
// The area carries its identity itself: a marker file in the node's removal area (removal_area.h) holding a
// random id, written once, at the first start. The daemon records that id beside its queue database
// ("{database_path}.backup-area"). A marker is plain file content: it stays the same inside a service's own
// mount namespace (where backup_dir is a bind mount with other mount ids), across reboots (where a disk may
// get another device number) and when the backups are copied to a new disk with the removal area.
//
// An operator who moves the backup area to an empty disk on purpose removes the record; the next start
// writes a new marker and records it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cairnshared/error.h"

namespace cairnvault::area_identity {

// The file beside the queue database that records the area's id.
std::string record_path(std::string_view database_path);

// The id of the marker in the removal area beneath the opened backup_dir; nullopt when there is no marker
// (nor area).
cairnshared::Result<std::optional<std::string>> read_marker(int backup_dir);

// The recorded id; nullopt when nothing is recorded.
cairnshared::Result<std::optional<std::string>> read_record(const std::string& record);

// What `adopt` found.
enum class Adopted {
  recorded,         // the marker holds the recorded id
  marker_recorded,  // nothing was recorded: the marker's id is recorded now
  made,             // neither was there (a first start): a new marker was written and recorded
};

// Makes sure that the opened backup_dir carries the recorded identity, writing what is missing: a new
// marker (with the removal area) only where neither a marker nor a record exists, a record where only the
// marker does. Fails with ErrorKind::area_unavailable (texts::kAreaForeign) when the record names another
// id than the marker, or a marker that is not there; with the system's error when a file cannot be read or
// written. Gives the id on success.
cairnshared::Result<std::string> adopt(int backup_dir, std::string_view backup_dir_text,
                                       const std::string& record, Adopted* found = nullptr);

// The id every opening of the backup area is checked against (BackupArea::open), process-wide; until one
// is expected, nothing is checked (a test, or a tool that only reads).
void expect(std::string id);
// No id is known yet (backup_dir was missing at start-up): every opening fails until the watch adopts one.
void expect_adoption();

// The check of BackupArea::open: ErrorKind::area_unavailable with texts::kAreaMissing (for `open_errno`
// ENOENT, backup_dir missing) or texts::kAreaForeign; any other failure to open backup_dir is the system's
// error. `backup_dir` is the descriptor when it opened (open_errno 0).
cairnshared::Result<void> verify(int backup_dir, int open_errno, std::string_view backup_dir_text);

}  // namespace cairnvault::area_identity
