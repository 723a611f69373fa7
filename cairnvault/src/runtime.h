// Task spawning and the pools of blocking threads.
//
// Tasks are spawned with `spawn`, never with asio::detached: an exception that escapes a task is printed on
// standard error with the thread's name and sent as an error report, and every other task goes on.
// Blocking file-system work goes through `run_blocking`, which runs a function on the blocking pool and
// resumes the caller on its own executor. Background work that must give way to the rsync daemon writing
// backups (removing a backup's tree, starting `find`) goes through `run_gently` instead.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "asio.h"
#include "cairnshared/error.h"

namespace cairnvault {

// The pool of blocking threads, made on first use and alive until the process ends.
asio::thread_pool& blocking_pool();

// Called with any exception that escapes a spawned task: stderr line + error report.
void report_task_exception(std::exception_ptr error);

template <class Executor, class Awaitable>
void spawn(Executor&& executor, Awaitable&& task) {
  asio::co_spawn(std::forward<Executor>(executor), std::forward<Awaitable>(task),
                 [](std::exception_ptr error) {
                   if (error) report_task_exception(error);
                 });
}

// The pool for background work, whose jobs run at idle I/O priority and nice 10 (see run_gently).
asio::thread_pool& gentle_pool();

// Stops both pools and waits for the jobs under way; their results are never looked at.
void stop_pools();

// Lowers the calling thread to idle I/O priority and nice 10, for good: an unprivileged thread cannot raise
// its nice value again. Best effort: where the system refuses, the work runs at the usual priority.
void lower_this_thread();

// Runs `job` (returning a cairnshared::Result<T>) on `pool`. A job that throws, or that cannot run at all,
// gives the error "background task failed".
template <class F>
auto run_on(asio::thread_pool& pool, F job) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  try {
    // Named, not a temporary: g++ 12 frees the captures of a lambda (or any braced temporary) passed to a
    // coroutine inside a co_await expression wrongly. Callers must name their jobs for the same reason.
    // Optional: co_spawn needs a result it can make empty, which not every R has (a started Process).
    auto task = [job = std::move(job)]() mutable -> awaitable<std::optional<R>> { co_return job(); };
    std::optional<R> done = co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
    if (done) co_return std::move(*done);
  } catch (...) {
  }
  co_return cairnshared::fail("background task failed");
}

template <class F>
auto run_blocking(F job) -> awaitable<std::invoke_result_t<F>> {
  return run_on(blocking_pool(), std::move(job));
}

// run_blocking for work that must not starve the rsync daemon's writes: the job runs at idle I/O priority,
// so that its disk requests wait while others are pending, and at nice 10; a child process it starts
// inherits both. Only this work: with a writer beside it (bench/priority_bench.py), find over 200k files
// took about twice as long at these priorities, and the same priorities for the whole daemon (the unit's
// IOSchedulingClass= and Nice=) made ListBackup several times slower as well.
template <class F>
auto run_gently(F job) -> awaitable<std::invoke_result_t<F>> {
  auto lowered = [job = std::move(job)]() mutable {
    lower_this_thread();
    return job();
  };
  return run_on(gentle_pool(), std::move(lowered));
}

}  // namespace cairnvault
