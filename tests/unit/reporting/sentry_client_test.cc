// The error-report client against a loopback endpoint: a rate-limited endpoint gets nothing until it allows.
#include "reporting/sentry_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "reporting/curl_library.h"
#include "reporting/sentry_dsn.h"
#include "reporting/sentry_event.h"
#include "unit/reporting/http_listener.h"

namespace cairnvault {
namespace {

TEST(SentryClient, RateLimitedEndpointGetsNoReportsUntilRetryAfter) {
  HttpListener listener("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3600\r\nContent-Length: 0\r\n\r\n");
  SentryClient client(*SentryDsn::parse(fmt::format("http://k@127.0.0.1:{}/1", listener.port())),
                      **load_curl());
  client.send(envelope(SentryEvent::now("first")));
  ASSERT_TRUE(client.flush(std::chrono::seconds(30)));
  client.send(envelope(SentryEvent::now("second")));
  ASSERT_TRUE(client.flush(std::chrono::seconds(30)));
  const auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("first"), std::string::npos);
}

}  // namespace
}  // namespace cairnvault
