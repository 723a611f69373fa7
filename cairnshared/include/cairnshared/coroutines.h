// What every file that writes Asio coroutines includes first: the awaitable type, and the two things g++ 12
// gets wrong about coroutines, said once for the whole project.
//
// - g++ 12 destroys some temporaries of a co_await expression twice (and the captures of a lambda made
//   inside one). So no co_await expression holds a temporary that owns anything: messages, lambdas that
//   capture by value, timers and operations are named variables first, and a coroutine that takes its
//   arguments by value is called apart from the co_await of its result. A lambda that captures only
//   references owns nothing (destroying it twice does nothing), so a job for the blocking pool is written
//   in place: `co_await run_blocking([&] { ... })`.
// - g++ 12 takes Asio's recycling allocator for coroutine frames (aligned_alloc, released through the
//   frame's operator delete and free) for a mismatched pair once it inlines both; the pair is matched, so
//   the warning is switched off here.
#pragma once

#include <boost/asio/awaitable.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
