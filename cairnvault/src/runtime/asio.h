// The one place that pulls in Boost.Asio for the daemon; every other file includes this.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

// g++ 12 takes Asio's recycling allocator for coroutine frames (aligned_alloc, released through the frame's
// operator delete and free) for a mismatched pair once it inlines both; the pair is matched. Said once here
// for every file that writes coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cairnvault {
namespace asio = boost::asio;
using asio::awaitable;
}  // namespace cairnvault
