// Rsync endpoints: the module and secrets files that the rsync daemon beside us reads, and the backup
// directories they serve. The files on disk are the only record of the endpoints.
//
// Everything here blocks on the file system: the dispatcher runs the handling on the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup_area/disk_guard.h"
#include "cairnshared/error.h"
#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"

namespace cairnvault {

struct BackupEndpoint {
  std::string module;
  std::string dir;
  std::string username;
  std::string password;
};

// What one endpoint request has changed on disk so far, to be undone, newest first, when a later step
// fails: a failed request leaves the disk as it was.
class EndpointChanges {
 public:
  void add(std::function<cairnshared::Result<void>()> undo) { undo_.push_back(std::move(undo)); }
  // Undoes every change, newest first, and forgets them. Gives the first failure; the rest are still tried.
  cairnshared::Result<void> undo();

 private:
  std::vector<std::function<cairnshared::Result<void>()>> undo_;
};

class RsyncManager {
 public:
  // Copies the three directories; touches nothing on disk. Backup directories are made on the disks
  // `guard` guards, which it outlives.
  RsyncManager(const cairnshared::Config& config, std::shared_ptr<const DiskGuard> guard);

  // Makes the modules and secrets directories where they are missing (with their missing parents), so
  // that an rsync daemon that includes the modules directory starts before the first endpoint exists.
  // They are the operator's directories: no request's failure removes them again.
  cairnshared::Result<void> prepare_directories() const;

  // Module files that an older version wrote (exactly its six lines) get the line that hides the node's
  // names from the module's clients (backup_area/node_names.h), each replaced in one step; any other file
  // is left as it is. Gives how many were brought up to date.
  cairnshared::Result<std::size_t> update_older_module_files() const;

  // Makes the endpoint's backup directory and writes its module and secrets files, recording each change
  // in `changes`; on a failure the caller undoes them.
  cairnshared::Result<void> create_endpoint(const BackupEndpoint& endpoint, EndpointChanges& changes) const;
  cairnshared::Result<void> remove_endpoint(const std::string& module) const;

  const std::string& modules_dir() const { return modules_dir_; }
  const std::string& secrets_dir() const { return secrets_dir_; }
  const std::string& backup_dir() const { return backup_dir_; }
  const DiskGuard& guard() const { return *guard_; }

 private:
  std::string modules_dir_;
  std::string secrets_dir_;
  std::string backup_dir_;
  std::shared_ptr<const DiskGuard> guard_;
};

// The handling of the three endpoint requests. The caller holds the manager's lock around the call and
// until the reply is on the outgoing channel.
cairnshared::storage_server::CreateRsyncEndpoint handle_create_endpoint(
    const RsyncManager& manager, cairnshared::server_storage::CreateRsyncEndpoint request);
cairnshared::storage_server::CreateRsyncEndpoint handle_create_endpoint_v2(
    const RsyncManager& manager, cairnshared::server_storage::CreateRsyncEndpointV2 request);
cairnshared::storage_server::RemoveRsyncEndpoint handle_remove_endpoint(
    const RsyncManager& manager, cairnshared::server_storage::RemoveRsyncEndpoint request);

}  // namespace cairnvault
