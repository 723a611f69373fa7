// The error-report client against a loopback endpoint: a rate-limited endpoint gets nothing until it allows,
// on the client's clock.
#include "reporting/sentry_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "reporting/curl_library.h"
#include "reporting/sentry_dsn.h"
#include "reporting/sentry_event.h"
#include "unit/manual_clock.h"
#include "unit/reporting/http_listener.h"

namespace cairnvault {
namespace {

TEST(SentryClient, RateLimitedEndpointGetsNoReportsUntilRetryAfter) {
  HttpListener listener("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3600\r\nContent-Length: 0\r\n\r\n");
  ManualClock clock;
  SentryClient client(*SentryDsn::parse(fmt::format("http://k@127.0.0.1:{}/1", listener.port())),
                      **load_curl(), clock);
  auto report = [&](const char* message) {
    SentryEvent event = SentryEvent::now(SentrySource::of_this_process(), clock);
    event.message = SentryMessage{message, {}, message};
    client.send(envelope(event, clock.wall_now()));
    return client.flush(std::chrono::seconds(30));
  };
  ASSERT_TRUE(report("first"));
  clock.advance(std::chrono::seconds(3599));
  ASSERT_TRUE(report("second"));
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("first"), std::string::npos);

  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(report("third"));
  requests = listener.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("third"), std::string::npos);
}

}  // namespace
}  // namespace cairnvault
