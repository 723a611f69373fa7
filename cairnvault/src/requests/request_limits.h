// What the requests in flight may hold at once, whatever the server sends. Each BackupSize runs a find and
// each StorageInfo a df, holding a process, a pipe and descriptors while it runs; each listing or ACL reply
// holds its memory from the moment it is built until its frame is written. A burst of requests over a limit
// waits its turn, in the order of arrival, without holding a thread; the wait counts in the request's time.
#pragma once

#include <cstddef>

#include "runtime/async_semaphore.h"

namespace cairnvault {

// find children at once (BackupSize). A find walks a backup on the disk: more at once only share the disk.
inline constexpr std::size_t kMaxFindChildren = 16;
// df children at once (StorageInfo), apart from find, so that the disk's usage never waits behind sizes.
inline constexpr std::size_t kMaxDfChildren = 4;
// Bytes of large replies (listings, ACLs) built or queued and not yet written to the server (reply_budget.h).
inline constexpr std::size_t kReplyBudgetBytes = std::size_t{256} << 20;

// Replies of at least kLargeReplyBytes handed to the network task and not yet written, at once; the
// others wait, built, in their dispatcher tasks. A Pong queues behind these at most.
inline constexpr std::size_t kLargeReplyBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxLargeRepliesHandedOn = 2;

// Large replies being estimated or built at once on the blocking pool. A listing keeps a thread busy on the
// processor; many at once only take the processor from the threads that read and write the connection. Yet
// a few client-made ACL databases whose queries run until their time limit must not hold up every other
// listing and ACL request for that long.
inline constexpr std::size_t kMaxReplyBuilders = 16;

struct RequestLimits {
  AsyncSemaphore find_children{kMaxFindChildren};
  AsyncSemaphore df_children{kMaxDfChildren};
  AsyncSemaphore reply_bytes{kReplyBudgetBytes};
  AsyncSemaphore large_replies{kMaxLargeRepliesHandedOn};
  AsyncSemaphore reply_builders{kMaxReplyBuilders};
};

}  // namespace cairnvault
