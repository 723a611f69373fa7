// The in-process messages between the network task, the main loop and the dispatcher tasks, and the three
// channels that carry them, one for each way a message goes: incoming (network task -> main loop: the
// packets read), control (dispatcher -> network task: the log-in answers) and outgoing (dispatcher ->
// network task: the replies). Each channel carries its own messages only.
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
}  // namespace message

// The server's answer to the log-in of one connection.
using ControlMessage = std::variant<message::Authenticated, message::Disconnect>;

using IncomingChannel = ChannelPair<message::Dispatch>;
using ControlChannel = ChannelPair<ControlMessage>;
using OutgoingChannel = ChannelPair<message::Outgoing>;

}  // namespace cairnvault
