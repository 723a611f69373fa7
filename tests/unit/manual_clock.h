// A clock that moves only when the test moves it. Waits on it end once `advance` has carried it past their
// deadline; they resume on their own executors, which must each run on one thread at a time (an
// io_context run by one thread, or a strand).
//
// The clock and the io_contexts whose timers its waits use may be destroyed in either order. It keeps only
// weak references to those timers (each belongs to its waiting coroutine), so that an io_context destroyed
// first takes its timers with it and leaves the clock nothing to touch; and a wait touches the clock only
// while it begins, never once it resumes, so that a clock destroyed first is not touched either. A wait
// still under way when its clock goes never ends.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/clock.h"

namespace cairnvault {

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary but fixed moment: 2026-12-14 11:00:00 UTC on the wall clock.
  ManualClock() : ManualClock(Wall::time_point(std::chrono::seconds(1797246000))) {}
  // Starts at `wall` on the wall clock, for the tests that need a given date.
  explicit ManualClock(Wall::time_point wall) : wall_(wall) {}

  Steady::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  Wall::time_point wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  // The time since boot is the steady clock's, on a boot of the test's choosing.
  Boot boot_now() const override {
    std::lock_guard lock(mutex_);
    return {boot_, steady_.time_since_epoch()};
  }

  // Steps the wall clock alone, as an operator or a time daemon may.
  void step_wall(Wall::duration step) {
    std::lock_guard lock(mutex_);
    wall_ += step;
  }
  // A reboot: another boot id, and the time since boot starts again from `since`.
  void reboot(std::string id, Steady::duration since = {}) {
    std::lock_guard lock(mutex_);
    boot_ = std::move(id);
    steady_ = Steady::time_point(since);
  }

  awaitable<void> wait_until(Steady::time_point deadline) const override {
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Steady::time_point::max());
    {
      std::lock_guard lock(mutex_);
      ++waits_begun_;
      if (steady_ >= deadline) co_return;
      waiters_.push_back({deadline, timer});
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Moves both clocks on by `span` and ends the waits that are due.
  void advance(Steady::duration span) {
    std::lock_guard lock(mutex_);
    steady_ += span;
    wall_ += std::chrono::duration_cast<Wall::duration>(span);
    std::erase_if(waiters_, [&](const Waiter& waiter) {
      const auto timer = waiter.timer.lock();
      if (!timer) return true;  // its coroutine is gone, with its io_context
      if (waiter.deadline > steady_) return false;
      // Due at once, whether its wait has started yet or not.
      asio::post(timer->get_executor(), [weak = waiter.timer] {
        if (const auto due = weak.lock()) due->expires_at(Steady::time_point::min());
      });
      return true;
    });
  }

  // How many waits have begun so far: a loop that waits after each round has finished a round when it grows.
  std::size_t waits_begun() const {
    std::lock_guard lock(mutex_);
    return waits_begun_;
  }

  // How many waits have begun and not yet been ended by `advance`: a loop still waits out its span while
  // this holds.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        waiters_.begin(), waiters_.end(), [](const Waiter& waiter) { return !waiter.timer.expired(); }));
  }

 private:
  struct Waiter {
    Steady::time_point deadline;
    std::weak_ptr<asio::steady_timer> timer;
  };
  mutable std::mutex mutex_;
  Steady::time_point steady_{};
  Wall::time_point wall_;
  std::string boot_ = "manual-boot";
  mutable std::vector<Waiter> waiters_;
  mutable std::size_t waits_begun_ = 0;
};

}  // namespace cairnvault
