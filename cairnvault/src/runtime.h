// Task spawning and the blocking pool.
//
// Tasks are spawned with `spawn`, never with asio::detached: an exception that escapes a task is printed on
// standard error with the thread's name and sent as an error report, and every other task goes on.
// Blocking file-system work goes through `run_blocking`, which runs a function on the blocking pool and
// resumes the caller on its own executor.
#pragma once

#include <exception>
#include <functional>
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

// Runs `job` (returning a cairnshared::Result<T>) on the blocking pool. A job that throws, or that cannot run
// at all, gives the error "background task failed".
template <class F>
auto run_blocking(F job) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  try {
    // Named, not a temporary: g++ 12 frees the captures of a lambda (or any braced temporary) passed to a
    // coroutine inside a co_await expression wrongly. Callers must name their jobs for the same reason.
    auto task = [job = std::move(job)]() mutable -> awaitable<R> { co_return job(); };
    co_return co_await asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
  } catch (...) {
  }
  co_return cairnshared::fail("background task failed");
}

}  // namespace cairnvault
