// The in-process messages between the network task, the main loop and the dispatcher tasks, and the three
// channels that carry them.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "cairnshared/storage/packets.h"
#include "runtime/async_semaphore.h"
#include "runtime/channel.h"

namespace cairnvault {

// Which connection of the network task a message belongs to: the attempts are numbered from 1. A log-in
// answer travels from one connection through a dispatcher task and back to the network task; by then that
// connection may have ended, and the answer must not be applied to the next one.
using ConnectionId = std::uint64_t;

// What a reply built within the reply budget holds until it has been written (reply_budget.h): its bytes of
// the budget and, for a large one, its place among the large replies handed to the network task.
struct ReplyHold {
  AsyncSemaphore::Permit bytes;
  AsyncSemaphore::Permit place;
};

namespace message {
struct Dispatch {  // network task -> main loop: one packet from the server
  cairnshared::ServerStoragePacket packet;
  ConnectionId connection = 0;  // the connection that read it
};
struct Received {  // the connection's event source: a frame decoded
  cairnshared::ServerStoragePacket packet;
};
struct Outgoing {  // dispatcher -> network task: a reply to write
  cairnshared::StorageServerPacket packet;
  // Given back once the reply is written (shared, so that the message stays copyable).
  std::shared_ptr<ReplyHold> hold = nullptr;
};
struct Authenticated {          // dispatcher -> network task: the log-in was accepted
  ConnectionId connection = 0;  // the connection whose log-in it answers
};
struct Disconnect {  // dispatcher -> network task: the log-in was refused
  ConnectionId connection = 0;
};
struct PingDue {};  // the connection's ping timer
}  // namespace message

using InternalMessage = std::variant<message::Dispatch, message::Received, message::Outgoing,
                                     message::Authenticated, message::Disconnect, message::PingDue>;

using MessageSender = Sender<InternalMessage>;
using MessageReceiver = Receiver<InternalMessage>;
using MessageChannel = ChannelPair<InternalMessage>;

}  // namespace cairnvault
