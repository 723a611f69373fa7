#include "dispatcher.h"

#include <optional>
#include <string>
#include <utility>

#include "alc.h"
#include "logging.h"
#include "removal.h"
#include "storage_requests.h"

namespace cairnvault {

namespace in = cairnshared::server_storage;
namespace out = cairnshared::storage_server;
using Id = std::optional<std::string>;

namespace {

// Hands the reply, carrying the request's id unchanged, to the network task. (Messages are built in named
// variables: g++ 12 destroys some temporaries of a co_await expression twice.)
awaitable<void> reply(const DispatchContext& context, Id id, cairnshared::StorageServerInner inner) {
  InternalMessage outgoing =
      message::Outgoing{cairnshared::StorageServerPacket{std::move(id), std::move(inner)}};
  auto sent = co_await context.outgoing.send(std::move(outgoing));
  if (!sent) logs::main().error("Unable to send packet to server! error = {}", sent.error().text);
}

// The server's answer to our log-in becomes a control message for the network task; a control channel
// that is gone means the network task is gone, and there is nobody left to tell.
awaitable<void> handle(in::Auth request, Id, const DispatchContext& context) {
  InternalMessage outcome = message::Authenticated{};
  if (const auto* refused = std::get_if<cairnshared::ResultError>(&request.result)) {
    logs::main().error("Auth failed! with message = {}", refused->text.value_or("<empty>"));
    outcome = message::Disconnect{};
  }
  (void)co_await context.control.send(std::move(outcome));
}

awaitable<void> handle(in::Ping, Id id, const DispatchContext& context) {
  cairnshared::StorageServerInner pong = out::Pong{};
  co_await reply(context, std::move(id), std::move(pong));
}

awaitable<void> handle(in::Pong, Id, const DispatchContext&) {
  co_return;
}

// A request whose handling needs only the configuration.
template <class Request, class Reply>
awaitable<void> config_request(Request request, Id id, const DispatchContext& context,
                               awaitable<Reply> (*handler)(const cairnshared::Config&, Request)) {
  cairnshared::StorageServerInner answer = co_await handler(*context.config, std::move(request));
  co_await reply(context, std::move(id), std::move(answer));
}

awaitable<void> handle(in::StorageInfo, Id id, const DispatchContext& context) {
  cairnshared::StorageServerInner answer = co_await handle_storage_info(*context.config);
  co_await reply(context, std::move(id), std::move(answer));
}

awaitable<void> handle(in::BackupSize request, Id id, const DispatchContext& context) {
  return config_request(std::move(request), std::move(id), context, &handle_backup_size);
}

awaitable<void> handle(in::ListBackup request, Id id, const DispatchContext& context) {
  return config_request(std::move(request), std::move(id), context, &handle_list_backup);
}

// Only queues the removal; the removal worker does the work later.
awaitable<void> handle(in::RemoveBackup request, Id id, const DispatchContext& context) {
  return config_request(std::move(request), std::move(id), context, &handle_remove_backup);
}

awaitable<void> handle(in::GetAlc request, Id id, const DispatchContext& context) {
  return config_request(std::move(request), std::move(id), context, &handle_get_alc);
}

// Endpoint changes never overlap: the manager's lock is taken before any work and released only once the
// reply is on the outgoing channel, so replies leave in the order in which the lock was granted.
template <class Request, class Reply>
awaitable<void> endpoint_request(Request request, Id id, const DispatchContext& context,
                                 awaitable<Reply> (*handler)(RsyncManager&, Request)) {
  auto guard = co_await context.rsync->mutex.lock();
  cairnshared::StorageServerInner answer = co_await handler(context.rsync->value, std::move(request));
  co_await reply(context, std::move(id), std::move(answer));
}

awaitable<void> handle(in::CreateRsyncEndpoint request, Id id, const DispatchContext& context) {
  return endpoint_request(std::move(request), std::move(id), context, &handle_create_endpoint);
}

// The second form is answered with the first form's reply.
awaitable<void> handle(in::CreateRsyncEndpointV2 request, Id id, const DispatchContext& context) {
  return endpoint_request(std::move(request), std::move(id), context, &handle_create_endpoint_v2);
}

awaitable<void> handle(in::RemoveRsyncEndpoint request, Id id, const DispatchContext& context) {
  return endpoint_request(std::move(request), std::move(id), context, &handle_remove_endpoint);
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
