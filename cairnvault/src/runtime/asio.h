// The one place that pulls in Boost.Asio for the daemon; every other file includes this.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "cairnshared/coroutines.h"

namespace cairnvault {
namespace asio = boost::asio;
using asio::awaitable;
}  // namespace cairnvault
