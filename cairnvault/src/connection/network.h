// The network task: one TLS connection to the backup server at a time, for ever.
//
// Each attempt resolves the server's address, connects over TCP and TLS, logs in with AuthV2 and then runs
// the connection's reader and writer (connection.h) until the connection ends; 10 seconds after any end the
// task dials again. The task owns the receivers of the control and outgoing channels and lends them to
// each connection in turn. Why each attempt ended is logged and counted in the metrics, never returned.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/ssl.hpp>

#include "cairnshared/storage/config.h"
#include "connection/connection.h"
#include "connection/internal_message.h"
#include "timings.h"

namespace cairnvault {

// Never returns.
awaitable<void> network_task(cairnshared::ConnectionConfig settings, Receiver<ControlMessage> control,
                             Receiver<message::Outgoing> outgoing, Sender<message::Dispatch> incoming,
                             Timings timings);

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The first steps of an attempt: resolves the address, connects over TCP and completes the TLS handshake
// (the server's certificate checked against the trusted roots and the configured name), logging each step.
// The connect and the handshake each fail after `step_limit` on `clock`. The socket gets TCP keepalive and a
// user timeout, so that a peer gone without a word (or a connection dropped on the way) ends the connection
// within about two minutes, even while written data waits unacknowledged.
awaitable<cairnshared::Result<TlsStream>> dial(const cairnshared::ConnectionConfig& settings,
                                               Clock::Steady::duration step_limit, const Clock& clock);

// The log-in the node sends first on every connection.
cairnshared::StorageServerPacket login_packet(const cairnshared::ConnectionConfig& settings);

// One connection attempt, the `id`th, its connection lent `sources`: why the connection ended, or the error
// of the step that failed before it ran (dialling or the log-in's write).
awaitable<cairnshared::Result<ConnectionEnd>> connect(const cairnshared::ConnectionConfig& settings,
                                                      WriterSources& sources,
                                                      const Sender<message::Dispatch>& incoming,
                                                      const Timings& timings, ConnectionId id);

// "host:port" to the one address an attempt uses: a socket-address literal as it is, otherwise the host
// part (before the last ":") looked up with the system resolver, synchronously, keeping the first answer.
cairnshared::Result<asio::ip::tcp::endpoint> resolve_first(const std::string& address);

// An address as the log lines show it: "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace cairnvault
