#include "dispatcher.h"

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "cairnshared/transport/bincode.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal/removal_request.h"
#include "requests/alc.h"
#include "requests/reply_budget.h"
#include "requests/storage_requests.h"
#include "runtime/tasks.h"
#include "texts.h"

namespace cairnvault {

namespace in = cairnshared::server_storage;
namespace out = cairnshared::storage_server;

namespace {

// A reply whose texts are not all UTF-8 would make the server's decoder drop the connection: it becomes
// the Error its decoder would have found. Every reply that carries text carries a result.
void refuse_text_that_is_not_utf8(cairnshared::StorageServerPacket& packet) {
  auto problem = cairnshared::invalid_text(packet);
  if (!problem) return;
  logs::main().error(texts::kLogReplyNotUtf8, *problem);
  std::visit(
      [&](auto& answer) {
        if constexpr (requires { answer.result = cairnshared::ResultError{}; }) {
          answer.result = cairnshared::ResultError{*problem};
        }
      },
      packet.inner);
}

// What the reply needs of its request: the id it carries back unchanged, and, for the metrics, the
// request's kind (its index in ServerStorageInner) and when it arrived.
struct Asked {
  std::optional<std::string> id;
  std::size_t kind;
  Clock::Steady::time_point arrived;
};

// A reply without a ValueResult (Pong) cannot fail.
bool is_success(const cairnshared::StorageServerInner& inner) {
  return std::visit(
      []<class Reply>(const Reply& reply) {
        if constexpr (requires { reply.result; }) {
          return !std::holds_alternative<cairnshared::ResultError>(reply.result);
        } else {
          return true;
        }
      },
      inner);
}

// Hands the reply, carrying the request's id unchanged, to the network task, with the reply budget's bytes
// it holds (if any).
awaitable<void> reply(const DispatchContext& context, Asked asked, cairnshared::StorageServerInner inner,
                      std::shared_ptr<ReplyHold> hold = nullptr) {
  cairnshared::StorageServerPacket packet{std::move(asked.id), std::move(inner)};
  refuse_text_that_is_not_utf8(packet);
  const bool success = is_success(packet.inner);
  message::Outgoing outgoing{std::move(packet), std::move(hold)};
  auto sent = co_await context.outgoing.send(std::move(outgoing));
  if (!sent) {
    logs::main().error(texts::kLogSendFailed, sent.error().text);
    co_return;
  }
  metrics::request_answered(asked.kind, success, context.clock->steady_now() - asked.arrived);
}

// The server's answer to our log-in becomes a control message for the connection that read it (the network
// task drops it if that connection has ended); a control channel that is gone means the network task is
// gone, and there is nobody left to tell.
awaitable<void> handle(in::Auth request, ConnectionId connection, const DispatchContext& context) {
  ControlMessage outcome = message::Authenticated{connection};
  if (const auto* refused = std::get_if<cairnshared::ResultError>(&request.result)) {
    logs::main().error(texts::kLogAuthFailed, refused->text.value_or("<empty>"));
    outcome = message::Disconnect{connection};
  }
  (void)co_await context.control.send(std::move(outcome));
}

awaitable<void> handle(in::Ping, Asked asked, const DispatchContext& context) {
  cairnshared::StorageServerInner pong = out::Pong{};
  co_await reply(context, std::move(asked), std::move(pong));
}

awaitable<void> handle(in::Pong, Asked, const DispatchContext&) {
  co_return;
}

awaitable<void> handle(in::StorageInfo, Asked asked, const DispatchContext& context) {
  cairnshared::StorageServerInner answer =
      co_await handle_storage_info(*context.guard, context.limits->df_children);
  co_await reply(context, std::move(asked), std::move(answer));
}

awaitable<void> handle(in::BackupSize request, Asked asked, const DispatchContext& context) {
  auto size = handle_backup_size(*context.guard, context.limits->find_children, std::move(request));
  cairnshared::StorageServerInner answer = co_await std::move(size);
  co_await reply(context, std::move(asked), std::move(answer));
}

// A request whose handling blocks on the disk or on SQLite: its handler, a plain function of what it works
// on (`subject`) and the request, runs once on the blocking pool, so that no worker waits on a disk or on
// another process's lock and a request that waits keeps only itself waiting; then its reply is sent. A
// handler that cannot run at all is answered with the pool's error. With `place` (an endpoint request), the
// handler runs only once that place in the endpoint lock's queue has come, and the lock is held until the
// reply is on the outgoing channel.
template <class Subject, class Request, class Reply>
awaitable<void> answer_on_pool(Reply (*handler)(const Subject&, Request), const Subject& subject,
                               Request request, Asked asked, const DispatchContext& context,
                               std::optional<AsyncMutex::Ticket> place = std::nullopt) {
  std::optional<AsyncMutex::Guard> guard;
  if (place) {
    auto acquired = co_await place->acquire();
    guard.emplace(std::move(acquired));
  }
  auto handled = co_await run_blocking(
      [&]() -> cairnshared::Result<Reply> { return handler(subject, std::move(request)); });
  Reply answer{};
  if (handled) {
    answer = std::move(*handled);
  } else {
    answer.result = cairnshared::ResultError{handled.error().text};
  }
  cairnshared::StorageServerInner inner = std::move(answer);
  co_await reply(context, std::move(asked), std::move(inner));
}

// A reply that may be large (a listing, ACLs): estimated and built on the blocking pool within the reply
// budget (reply_budget.h), then sent with what it holds, which goes with it to the network task. A large one
// first waits for its place among the large replies handed on.
template <class Estimate, class Build>
awaitable<void> answer_within_budget(Estimate estimate, Build build, Asked asked,
                                     const DispatchContext& context) {
  auto building = build_within(context.limits->reply_bytes, context.limits->reply_builders,
                               std::move(estimate), std::move(build));
  auto built = co_await std::move(building);
  if (built.hold->bytes.units() >= kLargeReplyBytes) {
    auto placing = context.limits->large_replies.acquire(1);
    built.hold->place = co_await std::move(placing);
  }
  cairnshared::StorageServerInner inner = std::move(built.reply);
  co_await reply(context, std::move(asked), std::move(inner), std::move(built.hold));
}

awaitable<void> handle(in::ListBackup request, Asked asked, const DispatchContext& context) {
  const DiskGuard& guard = *context.guard;
  // Told by the estimate, so that the listing makes room for its entries at once.
  std::size_t expected_entries = 0;
  auto estimate = [&guard, &request, &expected_entries] {
    const utils::ListingEstimate estimated = estimate_list_backup(guard, request);
    expected_entries = estimated.entries;
    return estimated.bytes;
  };
  auto build = [&guard, &request, &expected_entries](ReplyGrowth& growth) {
    return handle_list_backup(guard, request, &growth, expected_entries);
  };
  auto answering = answer_within_budget(std::move(estimate), std::move(build), std::move(asked), context);
  co_await std::move(answering);
}

// Moves the backup aside and queues its removal; the removal worker frees its space later. The row is dated
// on the dispatcher's clock.
awaitable<void> handle(in::RemoveBackup request, Asked asked, const DispatchContext& context) {
  const RemovalAcceptance acceptance{*context.config, *context.clock, *context.guard};
  auto answering =
      answer_on_pool(&handle_remove_backup, acceptance, std::move(request), std::move(asked), context);
  co_await std::move(answering);
}

awaitable<void> handle(in::GetAlc request, Asked asked, const DispatchContext& context) {
  const DiskGuard& guard = *context.guard;
  auto estimate = [&request] { return estimate_get_alc(request); };
  auto build = [&guard, &request](ReplyGrowth& growth) { return handle_get_alc(guard, request, &growth); };
  auto answering = answer_within_budget(std::move(estimate), std::move(build), std::move(asked), context);
  co_await std::move(answering);
}

// The endpoint requests, each with its handler. Endpoint changes never overlap and run in the order the
// server sent them: each takes its place in the manager's lock queue on arrival (see `dispatch`), waits for
// it before any work, and releases the lock only once the reply is on the outgoing channel, so replies
// leave in that order too.
template <class Request>
struct EndpointHandler {};  // not an endpoint request

template <>
struct EndpointHandler<in::CreateRsyncEndpoint> {
  static constexpr auto handler = &handle_create_endpoint;
};

// The second form is answered with the first form's reply.
template <>
struct EndpointHandler<in::CreateRsyncEndpointV2> {
  static constexpr auto handler = &handle_create_endpoint_v2;
};

template <>
struct EndpointHandler<in::RemoveRsyncEndpoint> {
  static constexpr auto handler = &handle_remove_endpoint;
};

template <class Request>
concept EndpointRequest = requires {
  EndpointHandler<Request>::handler;
};

// The task itself; `place` is set for an endpoint request.
awaitable<void> run(message::Dispatch message, DispatchContext context,
                    std::optional<AsyncMutex::Ticket> place, Clock::Steady::time_point arrived) {
  auto& packet = message.packet;
  Asked asked{std::move(packet.id), packet.inner.index(), arrived};
  co_await std::visit(
      [&]<class Request>(Request& request) {
        if constexpr (std::is_same_v<Request, in::Auth>) {
          return handle(std::move(request), message.connection, context);
        } else if constexpr (EndpointRequest<Request>) {
          return answer_on_pool(EndpointHandler<Request>::handler, context.rsync->value, std::move(request),
                                std::move(asked), context, std::move(place));
        } else {
          return handle(std::move(request), std::move(asked), context);
        }
      },
      packet.inner);
}

}  // namespace

// Not a coroutine: this part runs in the caller, the main loop, in the order the messages arrived, so an
// endpoint request queues for the endpoint lock in that order even when a later task starts first.
awaitable<void> dispatch(message::Dispatch message, DispatchContext context) {
  const auto arrived = context.clock->steady_now();
  std::optional<AsyncMutex::Ticket> place;
  if (std::visit([]<class Request>(const Request&) { return EndpointRequest<Request>; },
                 message.packet.inner)) {
    place.emplace(context.rsync->mutex.reserve());
  }
  return run(std::move(message), std::move(context), std::move(place), arrived);
}

}  // namespace cairnvault
