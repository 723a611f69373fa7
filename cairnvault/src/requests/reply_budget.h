// Large replies (directory listings, ACLs) draw on one budget of bytes, so that the memory of the replies
// built or queued and not yet written stays bounded whatever the server asks at once.
//
// A reply's bytes are taken before it is built and given back once its frame has been written to the
// server: the permit travels with the reply to the network task (message::Outgoing). A reply dropped on
// the way gives them back too. Only a few large replies are handed to the network task at once (the
// dispatcher takes a place for each): the outgoing channel is written in order, and a Pong must not
// queue behind the whole budget's worth of listings.
//
// How large a reply is shows only as it is built. So a build is admitted by an estimate, made before the
// build on the blocking pool (a listing's from its directory's size), and while it builds it grows its
// permit, never waiting (ReplyGrowth). When the budget cannot give more, the build stops, gives all back
// and starts again, admitted by twice what it had reached; the third attempt is admitted for the whole
// budget and, alone, may grow past it. So no build waits while it holds bytes (nothing can deadlock), a
// waiting build holds no pool thread, and a reply larger than the whole budget still goes through, alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "cairnshared/error.h"
#include "connection/internal_message.h"
#include "runtime/async_semaphore.h"
#include "runtime/tasks.h"

namespace cairnvault {

// What a build may hold: asked as it grows, from the thread that builds.
class ReplyGrowth {
 public:
  explicit ReplyGrowth(AsyncSemaphore::Permit& permit) : permit_(permit) {}

  // Whether the reply may hold `bytes`: the permit grows to them when it must and can, without waiting.
  // Once refused, the build must stop; everything after is refused too.
  bool allows(std::size_t bytes) {
    if (refused_) return false;
    asked_ = std::max(asked_, bytes);
    if (bytes <= permit_.units() || permit_.try_resize(bytes)) return true;
    refused_ = true;
    return false;
  }
  bool refused() const { return refused_; }
  std::size_t asked() const { return asked_; }

 private:
  AsyncSemaphore::Permit& permit_;
  std::size_t asked_ = 0;
  bool refused_ = false;
};

// A reply with the bytes it holds.
template <class Reply>
struct BudgetedReply {
  Reply reply;
  std::shared_ptr<ReplyHold> hold;
};

// Builds within `budget`: `estimate()` (bytes, a plain std::size_t) and `build(ReplyGrowth&)` (the reply)
// run on the blocking pool, each once `builders` gives it a turn (never while waiting for the budget). A
// build refused by its growth is dropped and started again, as above. A job that fails to run at all gives a
// reply whose result is that failure.
template <class Estimate, class Build>
auto build_within(AsyncSemaphore& budget, AsyncSemaphore& builders, Estimate estimate, Build build)
    -> awaitable<BudgetedReply<std::invoke_result_t<Build&, ReplyGrowth&>>> {
  using Reply = std::invoke_result_t<Build&, ReplyGrowth&>;
  constexpr int kAttemptsBeforeAlone = 3;
  std::size_t learnt = 0;
  for (int attempt = 1;; ++attempt) {
    std::size_t wanted = budget.capacity();
    if (attempt < kAttemptsBeforeAlone) {
      auto turn = builders.acquire(1);
      auto estimating = co_await std::move(turn);
      auto estimated =
          co_await run_blocking([&]() -> cairnshared::Result<std::size_t> { return estimate(); });
      estimating.release();
      wanted = std::max(estimated.value_or(0), learnt);
    }
    auto acquiring = budget.acquire(wanted);
    auto taken = co_await std::move(acquiring);
    auto hold = std::make_shared<ReplyHold>();
    hold->bytes = std::move(taken);
    ReplyGrowth growth(hold->bytes);
    auto turn = builders.acquire(1);
    auto building = co_await std::move(turn);
    auto built = co_await run_blocking([&]() -> cairnshared::Result<Reply> { return build(growth); });
    building.release();
    if (growth.refused()) {
      learnt = 2 * growth.asked();
      continue;
    }
    // What the estimate gave beyond the reply goes back at once.
    hold->bytes.try_resize(growth.asked());
    Reply reply{};
    if (built) {
      reply = std::move(*built);
    } else {
      reply.result = cairnshared::ResultError{built.error().text};
    }
    co_return BudgetedReply<Reply>{std::move(reply), std::move(hold)};
  }
}

}  // namespace cairnvault
