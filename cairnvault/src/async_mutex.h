// An asynchronous mutex that hands the lock out in the order of asking, with a try-lock.
// Waiting never blocks a thread. The guard releases the lock (passing it straight to the next waiter).
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>

#include "asio.h"

namespace cairnvault {

class AsyncMutex {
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

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  awaitable<Guard> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock guard(mutex_);
          if (!locked_) {
            locked_ = true;
            guard.unlock();
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(handler));
          } else {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            waiters_.push_back(Waiter{std::move(executor), std::move(handler)});
          }
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard guard(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::unique_lock guard(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    guard.unlock();
    asio::post(next.executor, std::move(next.handler));
  }

  std::mutex mutex_;
  bool locked_ = false;
  struct Waiter {
    asio::any_io_executor executor;  // the waiting task's own, so it resumes where it runs
    asio::any_completion_handler<void()> handler;
  };
  std::deque<Waiter> waiters_;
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
