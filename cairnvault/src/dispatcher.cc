#include "dispatcher.h"

#include <optional>
#include <string>
#include <utility>

#include "logging.h"

namespace cairnvault {

namespace in = cairnshared::server_storage;
namespace out = cairnshared::storage_server;
using Id = std::optional<std::string>;

namespace {

// Hands the reply, carrying the request's id unchanged, to the network task.
awaitable<void> reply(const DispatchContext& context, Id id, cairnshared::StorageServerInner inner) {
  auto sent = co_await context.outgoing.send(
      message::Outgoing{cairnshared::StorageServerPacket{std::move(id), std::move(inner)}});
  if (!sent) logs::main().error("Unable to send packet to server! error = {}", sent.error().text);
}

// The server's answer to our log-in becomes a control message for the network task; a control channel
// that is gone means the network task is gone, and there is nobody left to tell.
awaitable<void> handle(in::Auth request, Id, const DispatchContext& context) {
  if (const auto* refused = std::get_if<cairnshared::ResultError>(&request.result)) {
    logs::main().error("Auth failed! with message = {}", refused->text.value_or("<empty>"));
    (void)co_await context.control.send(message::Disconnect{});
  } else {
    (void)co_await context.control.send(message::Authenticated{});
  }
}

awaitable<void> handle(in::Ping, Id id, const DispatchContext& context) {
  co_await reply(context, std::move(id), out::Pong{});
}

awaitable<void> handle(in::Pong, Id, const DispatchContext&) {
  co_return;
}

// Requests whose handling has not landed yet get no reply.
template <class Request>
awaitable<void> handle(Request, Id, const DispatchContext&) {
  co_return;
}

}  // namespace

awaitable<void> dispatch(InternalMessage message, DispatchContext context) {
  auto* dispatched = std::get_if<message::Dispatch>(&message);
  if (!dispatched) co_return;
  auto& packet = dispatched->packet;
  co_await std::visit(
      [&](auto& request) { return handle(std::move(request), std::move(packet.id), context); }, packet.inner);
}

}  // namespace cairnvault
