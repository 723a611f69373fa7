// Which file systems hold the backups, so that a disk that is not mounted is never taken for one: the empty
// mount point it leaves would otherwise be answered for (another disk's figures, backups "missing"), written
// into (new backups on the disk beneath, hidden once the disk is mounted over them) and removed from.
//
// backup_dir, and every module that is a file system of its own (a customer's volume, a bind mount), carry
// an identity: a marker file holding a random id, written once, the first time the node sees that file
// system (node_names.h: backup_dir's is .cairnvault-removals/area-id, a module's .cairnvault-volume-id at its
// top). A marker is plain file content: it stays the same inside a service's own mount namespace, across
// reboots (where a disk may get another device number) and when the backups are copied to a new disk.
//
// The node records the ids in its state directory on the system disk ({state_dir}/backup-disks.json), not
// beside what they guard: a record on the backup disk would be missing with the disk, and a start without
// the disk would then look like a first start. A record of an older version ({database_path}.backup-area,
// backup_dir's id alone) is taken over once.
//
// While a guarded file system is missing or carries another id, every opening of it (BackupArea) fails with
// ErrorKind::area_unavailable, and nothing is read, made or removed there; the others are served. A record
// that cannot be written leaves the file systems unguarded (served as they are) until it can be: refresh()
// says so, and fails nothing else.
//
// Every call may come from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cairnshared/error.h"
#include "cairnshared/storage/config.h"

namespace cairnvault {

class DiskGuard {
 public:
  // The configuration's backup_dir, guarded with the record in its state_dir; an older version's record
  // beside its database_path is read where that is missing.
  explicit DiskGuard(const cairnshared::Config& config);

  const std::string& backup_dir() const { return backup_dir_; }
  const std::string& record() const { return record_; }

  // What one refresh did, for its caller to say.
  struct Refreshed {
    bool backup_dir_marked = false;            // a first start: backup_dir got its marker
    bool backup_dir_recorded = false;          // backup_dir's id went into the record
    std::vector<std::string> modules_marked;   // modules newly seen mounted, now guarded
    std::optional<cairnshared::Error> failed;  // a marker or the record could not be written or read
  };
  // Reads the record (once; then what it holds is kept) and guards what is not guarded yet: backup_dir at a
  // first start (once it exists), and each module of backup_dir's top level that is a mount point of its
  // own and carries no recorded id. Blocks on the disk.
  Refreshed refresh();

  // Reads the record without guarding anything new, for a tool beside the daemon (a queue command): whether
  // backup_dir's identity is known.
  cairnshared::Result<bool> load();

  // Whether the opened backup_dir (`fd`, or the errno its opening failed with) is the file system recorded:
  // texts::kAreaMissing (ENOENT) or texts::kAreaForeign otherwise, as ErrorKind::area_unavailable; any other
  // failure to open is the system's error. Before the record is read (refresh, load), nothing is checked.
  cairnshared::Result<void> check_backup_dir(int fd, int open_errno) const;
  // Whether the module `name`, opened as `module_fd` beneath backup_dir, is the file system recorded for it
  // (a module recorded with no id passes): texts::kModuleForeign otherwise.
  cairnshared::Result<void> check_module(std::string_view name, int module_fd) const;
  // The module `name` is missing: texts::kModuleMissing when it is a guarded one, whose directory must
  // never be made again on the disk beneath.
  cairnshared::Result<void> check_module_missing(std::string_view name) const;

  // The guarded modules' names.
  std::vector<std::string> guarded_modules() const;

 private:
  struct Record {
    std::optional<std::string> backup_dir;
    std::map<std::string, std::string, std::less<>> modules;
  };
  cairnshared::Result<void> load_record();
  cairnshared::Result<void> store_record(const Record& record) const;
  cairnshared::Result<void> guard_backup_dir(Refreshed& refreshed);
  void guard_mounted_modules(Refreshed& refreshed);
  cairnshared::Result<void> check_backup_dir_against(const std::optional<std::string>& id, int fd,
                                                     int open_errno) const;

  const std::string backup_dir_;
  const std::string record_;
  const std::string old_record_;
  mutable std::mutex mutex_;
  bool loaded_ = false;
  Record known_;
};

}  // namespace cairnvault
