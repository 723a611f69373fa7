// Runs one coroutine to its end on a private io_context and gives its result.
#pragma once

#include <exception>
#include <optional>

#include "runtime/asio.h"

template <class T>
T run_task(cairnvault::awaitable<T> task) {
  cairnvault::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  cairnvault::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}
