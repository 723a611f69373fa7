// The dispatcher: one task per message from the server, routing it to its handling and sending the reply.
#pragma once

#include <memory>

#include "backup_area/disk_guard.h"
#include "cairnshared/storage/config.h"
#include "connection/internal_message.h"
#include "requests/request_limits.h"
#include "rsync/rsync.h"
#include "runtime/async_mutex.h"
#include "runtime/clock.h"

namespace cairnvault {

struct DispatchContext {
  Sender<ControlMessage> control;
  std::shared_ptr<Locked<RsyncManager>> rsync;
  Sender<message::Outgoing> outgoing;
  std::shared_ptr<const cairnshared::Config> config;
  const Clock* clock;  // request latencies are measured on it
  // The disks that hold the backups, which every request on them is checked against.
  std::shared_ptr<const DiskGuard> guard;
  std::shared_ptr<RequestLimits> limits = std::make_shared<RequestLimits>();
};

// Handles one packet from the server and ends. The endpoint requests (create, create V2, remove) run one at
// a time in the order of the calls to `dispatch`, whenever the returned tasks start: call it in the order
// the packets arrived.
awaitable<void> dispatch(message::Dispatch message, DispatchContext context);

}  // namespace cairnvault
