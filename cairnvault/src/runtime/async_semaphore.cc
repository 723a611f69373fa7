/*
 * Counts the units held against a capacity and resumes waiting tasks in the order they queued. A
 * request that cannot be met at once leaves its handler in the queue, and whichever call later
 * frees units adds the waiter's units to `held` before posting that handler. A resumed task
 * therefore owns its units already and checks nothing again. One mutex guards the count and the
 * queue, and handlers are posted after it is released.
 */
#include "runtime/async_semaphore.h"

#include <algorithm>

namespace cairnvault {

// At least 1, because `clamp` needs its upper bound not to be below 1.
AsyncSemaphore::State::State(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

std::size_t AsyncSemaphore::State::clamp(std::size_t units) const {
  return std::clamp<std::size_t>(units, 1, capacity);
}

std::deque<AsyncSemaphore::Waiter> AsyncSemaphore::State::grant_waiters() {
  std::deque<Waiter> granted;
  // Stops at the first waiter that does not fit: with capacity 10, 6 held and requests for 5 and 2
  // queued, neither is granted.
  while (!waiters.empty() && held + waiters.front().units <= capacity) {
    held += waiters.front().units;
    granted.push_back(std::move(waiters.front()));
    waiters.pop_front();
  }
  return granted;
}

void AsyncSemaphore::wake(std::deque<Waiter> granted) {
  for (Waiter& waiter : granted) asio::post(waiter.executor, std::move(waiter.handler));
}

AsyncSemaphore::AsyncSemaphore(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(std::size_t units) {
  std::shared_ptr<State> state = state_;
  const std::size_t wanted = state->clamp(units);
  bool free_now = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty() && state->held + wanted <= state->capacity) {
      state->held += wanted;
      free_now = true;
    }
  }
  if (!free_now) {
    // Plain pointers in the capture (see cairnshared/coroutines.h); `state` lives on in this frame.
    State* waiting = state.get();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [waiting, wanted](auto handler) {
          std::unique_lock lock(waiting->mutex);
          asio::any_io_executor executor = asio::get_associated_executor(handler);
          waiting->waiters.push_back(Waiter{wanted, std::move(executor), std::move(handler)});
          // Units may have been freed since the check above, when this waiter was not yet queued;
          // without another look it could wait for a release that never comes.
          auto granted = waiting->grant_waiters();
          lock.unlock();
          wake(std::move(granted));
        },
        asio::use_awaitable);
  }
  Permit permit(std::move(state), wanted);
  co_return permit;
}

std::size_t AsyncSemaphore::capacity() const {
  return state_->capacity;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->held >= state_->capacity ? 0 : state_->capacity - state_->held;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

bool AsyncSemaphore::Permit::try_resize(std::size_t units) {
  if (!state_) return units == 0;
  std::unique_lock lock(state_->mutex);
  if (units <= units_) {
    state_->held -= units_ - units;
    units_ = units;
    auto granted = state_->grant_waiters();
    lock.unlock();
    wake(std::move(granted));
    return true;
  }
  const std::size_t extra = units - units_;
  // With capacity 10 and 9 held, a permit of 4 can grow to 5 but not to 6. A permit of 10 can grow
  // to 15, leaving `held` at 15.
  if (units_ < state_->capacity && state_->held + extra > state_->capacity) return false;
  state_->held += extra;
  units_ = units;
  return true;
}

void AsyncSemaphore::Permit::release() {
  if (!state_) return;
  // Moving the pointer out makes a second release do nothing, and the local copy keeps the mutex
  // alive until it is unlocked.
  std::shared_ptr<State> state = std::move(state_);
  std::unique_lock lock(state->mutex);
  state->held -= std::exchange(units_, 0);
  auto granted = state->grant_waiters();
  lock.unlock();
  wake(std::move(granted));
}

}  // namespace cairnvault
