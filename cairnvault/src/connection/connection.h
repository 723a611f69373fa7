// One connection to the backup server after its TLS handshake, run as two coroutines over the one stream.
//
// The reader reads the server's packets and hands each one, in order, to the incoming channel as a
// message::Dispatch; while that channel is full it reads no further (the back-pressure on the server).
// The writer writes what the node has to say in the network task's order: a due ping tick (the first at
// once, then one every `ping_period`; ticks missed while busy come back to back, one per period), then the
// control messages one at a time (the log-in answers: those of other connections are dropped), then the
// replies of the outgoing channel, but only once the log-in is accepted: until then they wait in the
// channel, even when it is full. Replies waiting together are written in one write. Only when none of its
// sources has anything does the writer wait, on all of them at once. Reading goes on while replies are
// written, so the server's Pings are read and answered during a burst of replies.
//
// The connection ends when either coroutine ends, and run() returns why (connection_end.h); the other is then
// cancelled, and every operation has completed before run() returns. The two channels the writer takes from
// outlive the connections: the network task owns their receivers and lends them, in WriterSources, to one
// connection at a time for its whole life. Nothing taken off them is lost: a message received by a wait
// that the end cancelled is kept in the sources' HeldMessages and goes first on the next connection.
//
// Generic over the byte stream so that tests run it over a local socket pair; the daemon uses TLS. The two
// streams are instantiated in connection.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "cairnshared/storage/packets.h"
#include "connection/connection_end.h"
#include "connection/internal_message.h"
#include "runtime/clock.h"

namespace cairnvault {

// Messages taken off the control and outgoing channels but not handled yet (see above).
struct HeldMessages {
  std::optional<ControlMessage> control;
  std::optional<message::Outgoing> outgoing;
};

// The receivers of the control and outgoing channels and the messages held from them: what the network task
// lends to each of its connections in turn.
struct WriterSources {
  Receiver<ControlMessage> control;
  Receiver<message::Outgoing> outgoing;
  HeldMessages held = {};
};

// At most this many replies are taken off the outgoing channel in one turn, and written together.
inline constexpr std::size_t kMaxRepliesPerTurn = 256;
// A send or receive buffer that grew beyond this for a large packet is given back once it is empty, and
// with it the memory that malloc keeps of the packet: a node that answered one big listing would hold that
// memory for ever.
inline constexpr std::size_t kLargeBuffer = 1 << 20;

template <class Stream>
class ClientConnection {
 public:
  // `sources` is this connection's alone until it is destroyed. The first ping tick is due at once; ticks
  // are kept on `clock`. `id` tells this connection's control messages from stale ones.
  ClientConnection(Stream stream, WriterSources& sources, Clock::Steady::duration ping_period,
                   ConnectionId id, const Clock& clock);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Whether replies are written: set by this connection's log-in answer.
  void set_authenticated();
  bool authenticated() const;

  // Writes one packet and waits until it is written: the log-in, before run().
  awaitable<cairnshared::Result<void>> send(const cairnshared::StorageServerPacket& packet);

  // Runs the reader and the writer until one of them ends the connection, then cancels the other and waits
  // for its operations; returns why the connection ended.
  awaitable<ConnectionEnd> run(const Sender<message::Dispatch>& incoming);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace cairnvault
