// Why a connection to the server ended, as the connection returns it to the network task, which logs it and
// counts it in the metrics once per attempt.
#pragma once

#include <variant>

#include "cairnshared/error.h"

namespace cairnvault {

namespace connection_end {
struct ServerClosed {};  // the server closed the stream
struct ReadFailed {      // a read failed, or a frame did not decode (after the packets before it)
  cairnshared::Error error;
};
struct LoginRefused {};  // the server refused this connection's log-in
struct WriteFailed {     // a packet could not be written
  cairnshared::Error error;
};
struct IncomingClosed {  // the incoming channel is closed: the main loop is gone
  cairnshared::Error error;
};
}  // namespace connection_end

using ConnectionEnd =
    std::variant<connection_end::ServerClosed, connection_end::ReadFailed, connection_end::LoginRefused,
                 connection_end::WriteFailed, connection_end::IncomingClosed>;

}  // namespace cairnvault
