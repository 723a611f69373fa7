// The in-process messages between the network task, the main loop and the dispatcher tasks, and the three
// channels that carry them.
#pragma once

#include <variant>

#include "cairnshared/storage/packets.h"
#include "channel.h"

namespace cairnvault {

namespace message {
struct Dispatch {  // network task -> main loop: one packet from the server
  cairnshared::ServerStoragePacket packet;
};
struct Received {  // the connection's event source: a frame decoded
  cairnshared::ServerStoragePacket packet;
};
struct Outgoing {  // dispatcher -> network task: a reply to write
  cairnshared::StorageServerPacket packet;
};
struct Authenticated {};  // dispatcher -> network task: the log-in was accepted
struct Disconnect {};     // dispatcher -> network task: the log-in was refused
struct PingDue {};        // the connection's ping timer
}  // namespace message

using InternalMessage = std::variant<message::Dispatch, message::Received, message::Outgoing,
                                     message::Authenticated, message::Disconnect, message::PingDue>;

using MessageSender = Sender<InternalMessage>;
using MessageReceiver = Receiver<InternalMessage>;
using MessageChannel = ChannelPair<InternalMessage>;

}  // namespace cairnvault
