// Task spawning and the blocking pool.
//
// Tasks are spawned with `spawn`, never with asio::detached: an exception that escapes a task is printed on
// standard error with the thread's name and sent as an error report, and every other task goes on.
// Blocking file-system work goes through `run_blocking`, which runs a function on the blocking pool and
// resumes the caller on its own executor. Background work that must give way to the rsync daemon writing
// backups (the removal worker's passes) goes through `run_gently` instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include "cairnshared/error.h"
#include "runtime/asio.h"
#include "runtime/blocking_pool.h"

namespace cairnvault {

// The pool of blocking threads, made on first use and alive until the process ends: up to
// kBlockingThreads threads, each ending after kPoolKeepAlive without work.
inline constexpr std::size_t kBlockingThreads = 64;
inline constexpr std::chrono::seconds kPoolKeepAlive{5};
BlockingPool& blocking_pool();

// The pool for background work, whose threads run at background priority (background_priority.h, and see
// run_gently). Two threads: the removal worker keeps at most one busy with a tree for minutes.
BlockingPool& gentle_pool();

// Makes both pools now, on the calling thread, whose name their starting threads carry for a moment: the
// daemon's initial thread, before the workers exist, so that no thread ever shows a worker's name but a
// worker.
void start_pools();

// Stops both pools and waits for the jobs under way; their results are never looked at.
void stop_pools();

// Called with any exception that escapes a spawned task: stderr line + error report.
void report_task_exception(std::exception_ptr error);

template <class Executor, class Awaitable>
void spawn(Executor&& executor, Awaitable&& task) {
  asio::co_spawn(std::forward<Executor>(executor), std::forward<Awaitable>(task),
                 [](std::exception_ptr error) {
                   if (error) report_task_exception(error);
                 });
}

// Runs `job` (returning a cairnshared::Result<T>) on `pool` and resumes the caller on its own executor. A
// job that throws, or that cannot run at all, gives the error "background task failed".
template <class F>
auto run_on(BlockingPool& pool, F job) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto initiate = [&pool, job = std::move(job)](auto handler) mutable {
    // The caller's executor is kept busy while the job runs, so that its io_context does not run out of
    // work and return in the meantime.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    pool.submit([job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
      R result = cairnshared::fail("background task failed");
      try {
        result = job();
      } catch (...) {
      }
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(initiate),
                                                                                   asio::use_awaitable);
}

template <class F>
auto run_blocking(F job) -> awaitable<std::invoke_result_t<F>> {
  return run_on(blocking_pool(), std::move(job));
}

// run_blocking for work that must not starve the rsync daemon: the job runs at background priority
// (background_priority.h: SCHED_IDLE, idle I/O priority, nice 10). Only this work: with a writer beside it
// (bench/priority_bench.py), find over 200k files took about twice as long at the I/O and nice priorities,
// and the same priorities for the whole daemon (the unit's IOSchedulingClass= and Nice=) made ListBackup
// several times slower as well. A job here holds what the daemon's other threads wait for (a lock, the
// queue database) only briefly: on a machine whose CPUs are all busy, a SCHED_IDLE thread gets a CPU late,
// and whoever waits for it waits as long.
template <class F>
auto run_gently(F job) -> awaitable<std::invoke_result_t<F>> {
  return run_on(gentle_pool(), std::move(job));
}

}  // namespace cairnvault
