// A counting semaphore whose waiters never block a thread, handing units out in the order of asking: a
// number of child processes, or a number of bytes.
//
// acquire(n) waits until n units are free and nobody asked before it, so a large request at the head of
// the queue is not overtaken by small ones behind it. A request for more than the capacity is served as a
// request for the whole capacity: it waits until everything is free, then runs alone. The Permit gives
// its units back when it goes, whatever thread drops it; it can grow while it is held (never waiting), for
// work whose size shows only as it is done.
//
// The semaphore's state is shared with its permits, so a permit may outlive the semaphore (a reply still
// queued when the daemon ends).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>

#include "runtime/asio.h"

namespace cairnvault {

class AsyncSemaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;  // holds nothing
    Permit(Permit&& other) noexcept
        : state_(std::move(other.state_)), units_(std::exchange(other.units_, 0)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        units_ = std::exchange(other.units_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }

    std::size_t units() const { return units_; }

    // Holds `units` from now on if it can without waiting: the units it lacks are free, or it already
    // holds the whole capacity (it runs alone, so it may go beyond). False, and nothing changes, otherwise.
    // Fewer units than held gives the rest back.
    bool try_resize(std::size_t units);

    // Gives every unit back (the permit then holds nothing).
    void release();

   private:
    friend class AsyncSemaphore;
    Permit(std::shared_ptr<State> state, std::size_t units) : state_(std::move(state)), units_(units) {}
    std::shared_ptr<State> state_;
    std::size_t units_ = 0;
  };

  explicit AsyncSemaphore(std::size_t capacity);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits (on the caller's executor, holding no thread) until `units` are free and every earlier request
  // has been served; `units` above the capacity count as the capacity, and 0 as 1.
  awaitable<Permit> acquire(std::size_t units);

  std::size_t capacity() const;
  // Units free now (0 while a permit holds more than the capacity).
  std::size_t available() const;
  // Requests waiting now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::size_t units;
    asio::any_io_executor executor;  // the waiting task's own, so it resumes where it runs
    asio::any_completion_handler<void()> handler;
  };
  struct State {
    explicit State(std::size_t capacity);
    // Takes `units` for the head of the queue as long as they are free; the caller posts the handlers
    // returned, outside the lock.
    std::deque<Waiter> grant_waiters();
    std::size_t clamp(std::size_t units) const;

    mutable std::mutex mutex;
    const std::size_t capacity;
    std::size_t held = 0;  // may exceed the capacity while one permit runs alone
    std::deque<Waiter> waiters;
  };
  static void wake(std::deque<Waiter> granted);

  std::shared_ptr<State> state_;
};

}  // namespace cairnvault
