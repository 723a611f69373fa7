// The address rules of a connection attempt: literals as they are, names looked up, bad ports refused.
#include "connection/network.h"

#include <gtest/gtest.h>

#include <string>

namespace cairnvault {
namespace {

TEST(Address, LiteralsAreUsedAsTheyAreAndBadPortsFailBeforeConnecting) {
  struct Case {
    std::string text;
    std::string endpoint_or_error;
  };
  // 65536 is one more than a 16-bit port can hold, and an empty port after the colon is refused
  // too, with no default filled in.
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"},         {"[::1]:443", "[::1]:443"},
      {"[fe80::1%lo]:5", "[fe80::1%lo]:5"},         {"localhost:-1", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},    {"example.org:", "invalid port value"},
      {"no-port-at-all", "invalid socket address"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_first(c.text);
    // One string stands for either outcome, so a text that resolves when it should fail shows up
    // as a mismatch.
    EXPECT_EQ(resolved ? endpoint_text(*resolved) : resolved.error().text, c.endpoint_or_error) << c.text;
  }
}

TEST(Address, NamesAreLookedUpAndTheFirstAnswerIsKept) {
  auto resolved = resolve_first("localhost:80");
  ASSERT_TRUE(resolved) << resolved.error().text;
  EXPECT_TRUE(resolved->address().is_loopback());
  EXPECT_EQ(resolved->port(), 80);
}

}  // namespace
}  // namespace cairnvault
