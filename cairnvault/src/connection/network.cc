#include "connection/network.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "cairnshared/transport/bincode_codec.h"
#include "connection/tls.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "texts.h"

namespace cairnvault {

using asio::ip::tcp;
using cairnshared::fail;
using cairnshared::Result;

namespace {

// The whole text has to be a decimal number that fits 16 bits: "443" gives 443, while "65536"
// overflows and "80x" leaves a character unread, so both give nullopt. Port 0 passes.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "1.2.3.4:port" or "[v6 address, optionally %scope]:port".
std::optional<tcp::endpoint> socket_address_literal(std::string_view text) {
  // Splitting at the last colon keeps those of a v6 address in the host: "[::1]:443" gives "[::1]"
  // and 443.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  // A v6 address without brackets, such as "::1:443", fails here; resolve_first then passes its
  // host part "::1" to the resolver.
  auto address = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, *port);
}

// An idle connection is probed after a minute, then every 10 seconds; six probes unanswered end it. Data
// left unacknowledged for two minutes ends it too.
constexpr int kKeepaliveIdleSeconds = 60;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 6;
// In milliseconds, unlike the two times above; it equals the keepalive total, 60 + 6 x 10 = 120
// seconds.
constexpr unsigned kUserTimeoutMilliseconds = 120'000;

Result<void> set_dead_peer_detection(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1;
  auto set = [fd](int level, int name, const auto& value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  // The chain stops at the first call that fails, so errno below still belongs to that call.
  if (!set(SOL_SOCKET, SO_KEEPALIVE, on) || !set(IPPROTO_TCP, TCP_KEEPIDLE, kKeepaliveIdleSeconds) ||
      !set(IPPROTO_TCP, TCP_KEEPINTVL, kKeepaliveIntervalSeconds) ||
      !set(IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes) ||
      !set(IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMilliseconds)) {
    return std::unexpected(cairnshared::os_error(errno));
  }
  return {};
}

// The error code of `operation` (an Asio operation started with as_tuple(use_awaitable)), or nullopt when
// `limit` passed first on `clock` (the operation is then cancelled).
awaitable<std::optional<boost::system::error_code>> within(
    awaitable<std::tuple<boost::system::error_code>> operation, Clock::Steady::duration limit,
    const Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto timeout = clock.wait_for(limit);
  auto race = std::move(operation) || std::move(timeout);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::get<0>(first));
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the port's colon apart from those of the address.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

Result<tcp::endpoint> resolve_first(const std::string& address) {
  if (auto literal = socket_address_literal(address)) return *literal;
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return fail(texts::kInvalidSocketAddress, cairnshared::ErrorKind::invalid_input);
  auto port = parse_port(std::string_view(address).substr(colon + 1));
  if (!port) return fail(texts::kInvalidPort, cairnshared::ErrorKind::invalid_input);
  // A blocking lookup on purpose: the task has nothing else to do until it knows where to connect.
  asio::io_context lookup;
  tcp::resolver resolver(lookup);
  boost::system::error_code ec;
  auto results = resolver.resolve(address.substr(0, colon), std::to_string(*port), ec);
  if (ec) return std::unexpected(cairnshared::stream_error(ec));
  // Without this check, begin() below could be dereferenced on an empty list.
  if (results.empty()) return fail(texts::kNothingResolved);
  return results.begin()->endpoint();
}

awaitable<Result<TlsStream>> dial(const cairnshared::ConnectionConfig& settings,
                                  Clock::Steady::duration step_limit, const Clock& clock) {
  auto& log = logs::network();
  auto endpoint = resolve_first(fmt::format("{}:{}", settings.hostname, settings.port));
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // The stream's SSL object keeps its own reference to the context, so the context may go first.
  auto context = tls::make_client_context(settings.ca_file);
  if (!context) co_return std::unexpected(context.error());
  const std::string address = endpoint_text(*endpoint);

  log.info(texts::kLogConnecting, settings.hostname, address);
  metrics::stage(metrics::Stage::connecting);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connecting = socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  auto connected = co_await within(std::move(connecting), step_limit, clock);
  if (!connected) co_return std::unexpected(cairnshared::os_error(ETIMEDOUT));
  if (*connected) co_return std::unexpected(cairnshared::stream_error(*connected));
  if (auto detecting = set_dead_peer_detection(socket); !detecting)
    co_return std::unexpected(detecting.error());

  log.info(texts::kLogTlsConnecting, address);
  metrics::stage(metrics::Stage::handshaking);
  auto name = tls::server_name(settings.hostname);
  if (!name) co_return std::unexpected(name.error());
  TlsStream stream(std::move(socket), *context);
  if (auto applied = tls::apply_server_name(stream.native_handle(), *name); !applied) {
    co_return std::unexpected(applied.error());
  }
  auto handshaking =
      stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  auto shaken = co_await within(std::move(handshaking), step_limit, clock);
  if (!shaken) co_return fail(texts::kHandshakeTimedOut);
  if (*shaken) co_return fail(tls::handshake_error_text(*shaken, stream.native_handle()));
  log.info(texts::kLogConnected, address);
  metrics::stage(metrics::Stage::logging_in);
  co_return stream;
}

cairnshared::StorageServerPacket login_packet(const cairnshared::ConnectionConfig& settings) {
  return {std::nullopt, cairnshared::storage_server::AuthV2{2, settings.username, settings.password}};
}

awaitable<Result<ConnectionEnd>> connect(const cairnshared::ConnectionConfig& settings,
                                         WriterSources& sources, const Sender<message::Dispatch>& incoming,
                                         const Timings& timings, ConnectionId id) {
  auto stream = co_await dial(settings, timings.dial_step_limit, *timings.clock);
  if (!stream) co_return std::unexpected(stream.error());
  // Dropping the connection closes the socket at once, without a TLS closing alert.
  ClientConnection connection(std::move(*stream), sources, timings.ping_period, id, *timings.clock);
  const cairnshared::StorageServerPacket login = login_packet(settings);
  if (auto sent = co_await connection.send(login); !sent) co_return std::unexpected(sent.error());
  co_return co_await connection.run(incoming);
}

namespace {

// Why an attempt ended, in its one log line (none for the server's close) and in the metrics.
void record(const connection_end::ServerClosed&) {
  metrics::attempt_ended(metrics::End::closed, texts::kServerClosed);
}

void record(const connection_end::ReadFailed& end) {
  logs::network().info(texts::kLogConnectionEnded, end.error.text);
  metrics::attempt_ended(metrics::End::read_error, end.error.text);
}

void record(const connection_end::LoginRefused&) {
  logs::network().debug("forced disconnect");
  metrics::attempt_ended(metrics::End::refused, texts::kLoginRefused);
}

void record(const connection_end::WriteFailed& end) {
  logs::main().error(texts::kLogConnectionError, end.error.text);
  metrics::attempt_ended(metrics::End::write, end.error.text);
}

// Told as a failed write is: what the server asks can no longer be answered.
void record(const connection_end::IncomingClosed& end) {
  record(connection_end::WriteFailed{end.error});
}

// An attempt that failed before its connection ran (dialling, the log-in's write) has the error line of a
// failed write, and is counted at the step it had reached.
void record(const Result<ConnectionEnd>& ended) {
  if (!ended) {
    logs::main().error(texts::kLogConnectionError, ended.error().text);
    metrics::attempt_failed(ended.error().text);
    return;
  }
  std::visit([](const auto& end) { record(end); }, *ended);
}

}  // namespace

awaitable<void> network_task(cairnshared::ConnectionConfig settings, Receiver<ControlMessage> control,
                             Receiver<message::Outgoing> outgoing, Sender<message::Dispatch> incoming,
                             Timings timings) {
  // Lent to each connection in turn: what one took off a channel and did not handle goes first on the next.
  WriterSources sources{std::move(control), std::move(outgoing)};
  for (ConnectionId id = 1;; ++id) {
    metrics::attempt_started();
    auto ended = co_await connect(settings, sources, incoming, timings, id);
    record(ended);
    co_await timings.clock->wait_for(timings.reconnect_pause);
  }
}

}  // namespace cairnvault
