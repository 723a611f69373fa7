// An asynchronous mutex that hands the lock out in the order of asking (or of reserving), with a try-lock.
// Waiting never blocks a thread. The guard releases the lock (passing it straight to the next waiter).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>

#include "runtime/asio.h"

namespace cairnvault {

class AsyncMutex {
  struct Waiter {
    asio::any_io_executor executor;  // the waiting task's own, so it resumes where it runs
    asio::any_completion_handler<void()> handler;
  };
  struct Place {
    bool granted = false;    // the lock is this place's
    bool abandoned = false;  // its ticket was dropped before the lock came to it
    std::optional<Waiter> waiter;
  };

 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  // A place in the queue, taken when `reserve` is called: whoever reserved first gets the lock first,
  // however late each of them starts waiting. A ticket dropped unused gives its place (or the lock, if
  // it had come to it) to the next in line.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), place_(std::move(other.place_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (mutex_) mutex_->abandon(place_);
    }

    // Waits until the place comes up; once per ticket.
    awaitable<Guard> acquire() {
      AsyncMutex* mutex = std::exchange(mutex_, nullptr);
      auto place = std::move(place_);
      // Plain pointers in the capture (see cairnshared/coroutines.h); `place` lives on in this frame.
      Place* waiting = place.get();
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [mutex, waiting](auto handler) { mutex->wait_for(*waiting, std::move(handler)); },
          asio::use_awaitable);
      co_return Guard(mutex);
    }

   private:
    friend class AsyncMutex;
    Ticket(AsyncMutex* mutex, std::shared_ptr<Place> place) : mutex_(mutex), place_(std::move(place)) {}
    AsyncMutex* mutex_;
    std::shared_ptr<Place> place_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Ticket reserve() {
    auto place = std::make_shared<Place>();
    std::lock_guard guard(mutex_);
    if (locked_) {
      queue_.push_back(place);
    } else {
      locked_ = true;
      place->granted = true;
    }
    return Ticket(this, std::move(place));
  }

  awaitable<Guard> lock() {
    auto ticket = reserve();
    co_return co_await ticket.acquire();
  }

  std::optional<Guard> try_lock() {
    std::lock_guard guard(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  template <class Handler>
  void wait_for(Place& place, Handler handler) {
    std::unique_lock guard(mutex_);
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    if (place.granted) {
      guard.unlock();
      asio::post(executor, std::move(handler));
    } else {
      place.waiter.emplace(Waiter{std::move(executor), std::move(handler)});
    }
  }

  void abandon(const std::shared_ptr<Place>& place) {
    std::unique_lock guard(mutex_);
    if (!place->granted) {
      place->abandoned = true;
      return;
    }
    guard.unlock();
    unlock();
  }

  // Hands the lock to the first place still wanted; one whose holder is not waiting yet takes it when it
  // asks.
  void unlock() {
    std::unique_lock guard(mutex_);
    while (!queue_.empty()) {
      auto next = std::move(queue_.front());
      queue_.pop_front();
      if (next->abandoned) continue;
      next->granted = true;
      if (!next->waiter) return;
      auto waiter = std::move(*next->waiter);
      next->waiter.reset();
      guard.unlock();
      asio::post(waiter.executor, std::move(waiter.handler));
      return;
    }
    locked_ = false;
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Place>> queue_;
};

// A value behind an AsyncMutex, shared by reference-counted handles.
template <class T>
struct Locked {
  template <class... Args>
  explicit Locked(Args&&... args) : value(std::forward<Args>(args)...) {}
  AsyncMutex mutex;
  T value;
};

}  // namespace cairnvault
