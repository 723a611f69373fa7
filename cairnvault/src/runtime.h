// Task spawning and the blocking pool.
//
// Tasks are spawned with `spawn`, never with asio::detached: an exception that escapes a task is printed on
// standard error with the thread's name and sent as an error report, and every other task goes on.
// Blocking file-system work goes through `run_blocking`, which runs a function on the blocking pool and
// resumes the caller on its own executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include "asio.h"
#include "blocking_pool.h"
#include "cairnshared/error.h"

namespace cairnvault {

// The pool of blocking threads, made on first use and alive until the process ends: up to
// kBlockingThreads threads, each ending after kBlockingKeepAlive without work.
inline constexpr std::size_t kBlockingThreads = 64;
inline constexpr std::chrono::seconds kBlockingKeepAlive{5};
BlockingPool& blocking_pool();

// Called with any exception that escapes a spawned task: stderr line + error report.
void report_task_exception(std::exception_ptr error);

template <class Executor, class Awaitable>
void spawn(Executor&& executor, Awaitable&& task) {
  asio::co_spawn(std::forward<Executor>(executor), std::forward<Awaitable>(task),
                 [](std::exception_ptr error) {
                   if (error) report_task_exception(error);
                 });
}

// Runs `job` (returning a cairnshared::Result<T>) on the blocking pool and resumes the caller on its own
// executor. A job that throws, or that cannot run at all, gives the error "background task failed".
template <class F>
auto run_blocking(F job) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto initiate = [job = std::move(job)](auto handler) mutable {
    // The caller's executor is kept busy while the job runs, so that its io_context does not run out of
    // work and return in the meantime.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    blocking_pool().submit(
        [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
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

}  // namespace cairnvault
