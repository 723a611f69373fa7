// The error-report address (DSN): the parts the protocol defines, and the texts that are refused.
#include "reporting/sentry_dsn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cairnvault {
namespace {

TEST(SentryDsn, ParsesAsTheProtocolDefines) {
  struct Case {
    const char* dsn;
    const char* url;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"https://abc@o1.ingest.example/42", "https://o1.ingest.example/api/42/envelope/", "abc"},
      {"http://key:secret@127.0.0.1:9000/sub/path/7", "http://127.0.0.1:9000/sub/path/api/7/envelope/",
       "key"},
      {"http://k@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/", "k"},
      {"https://k@host/abc", "https://host/api/abc/envelope/", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto dsn = SentryDsn::parse(c.dsn);
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->envelope_url(), c.url);
    EXPECT_EQ(dsn->public_key, c.key);
    EXPECT_EQ(dsn->auth_header("cairnvault/0.4.3"),
              fmt::format("Sentry sentry_version=7, sentry_client=cairnvault/0.4.3, sentry_key={}", c.key));
  }
  for (const char* bad :
       {"", "not a dsn", "ftp://k@host/1", "https://host/1", "https://@host/1", "https://k@host",
        "https://k@host/", "https://k@:80/1", "https://k@host:0/1", "https://k@host:99999/1",
        "https://k@host:x/1", "https://k@host/1?x=y", "https://k@[::1/1"}) {
    EXPECT_FALSE(SentryDsn::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace cairnvault
