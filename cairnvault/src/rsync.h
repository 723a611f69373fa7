// Rsync endpoints: the module and secrets files that the rsync daemon beside us reads, and the backup
// directories they serve. The files on disk are the only record of the endpoints.
#pragma once

#include <string>

#include "cairnshared/error.h"
#include "cairnshared/storage/config.h"
#include "cairnshared/storage/packets.h"
#include "runtime/asio.h"

namespace cairnvault {

struct BackupEndpoint {
  std::string module;
  std::string dir;
  std::string username;
  std::string password;
};

class RsyncManager {
 public:
  // Copies the three directories; touches nothing on disk.
  explicit RsyncManager(const cairnshared::Config& config);

  awaitable<cairnshared::Result<void>> create_endpoint(BackupEndpoint endpoint);
  awaitable<cairnshared::Result<void>> remove_endpoint(std::string module);

  const std::string& modules_dir() const { return modules_dir_; }
  const std::string& secrets_dir() const { return secrets_dir_; }
  const std::string& backup_dir() const { return backup_dir_; }

 private:
  std::string modules_dir_;
  std::string secrets_dir_;
  std::string backup_dir_;
};

// The handling of the three endpoint requests. The caller holds the manager's lock around the call and
// until the reply is on the outgoing channel.
awaitable<cairnshared::storage_server::CreateRsyncEndpoint> handle_create_endpoint(
    RsyncManager& manager, cairnshared::server_storage::CreateRsyncEndpoint request);
awaitable<cairnshared::storage_server::CreateRsyncEndpoint> handle_create_endpoint_v2(
    RsyncManager& manager, cairnshared::server_storage::CreateRsyncEndpointV2 request);
awaitable<cairnshared::storage_server::RemoveRsyncEndpoint> handle_remove_endpoint(
    RsyncManager& manager, cairnshared::server_storage::RemoveRsyncEndpoint request);

}  // namespace cairnvault
