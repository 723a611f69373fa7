// Running a test body that is a coroutine.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>

#include "runtime/asio.h"

// ASSERT_* returns from the function, which a coroutine cannot; this one co_returns.
#define CO_ASSERT_TRUE(condition)           \
  if (!(condition)) {                       \
    ADD_FAILURE() << "failed: " #condition; \
    co_return;                              \
  }

// Runs the body on `io` to its end, then stops `io`: tasks the body left waiting are dropped with the
// io_context. An exception from the body is rethrown here.
inline void run_body(cairnvault::asio::io_context& io, std::function<cairnvault::awaitable<void>()> body) {
  std::exception_ptr failure;
  cairnvault::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}
