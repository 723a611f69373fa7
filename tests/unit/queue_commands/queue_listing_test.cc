// What `cairnvault queue list` says of each row: its size where measured, and one state, the one that
// matters most to an operator first.
#include "queue_commands/queue_listing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace cairnvault {
namespace {

using std::chrono::hours;

// Lines of the listing without the header and the count, in UTC.
std::vector<std::string> rows_of(const std::vector<ListedRemoval>& rows, std::optional<std::int64_t> held,
                                 hours grace, std::int64_t now) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string text = format_listing(rows, held, grace, now);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(QueueListing, EachRowSaysItsSizeAndTheStateThatMattersMost) {
  const std::int64_t queued = 1797300000;  // 2026-12-15 02:00:00 UTC
  auto row = [&](std::int64_t id, std::string dir, std::int64_t age_hours) {
    ListedRemoval r;
    r.id = id;
    r.module = "m";
    r.dir = std::move(dir);
    r.queued_at = queued - age_hours * 3600;
    r.in_area = true;
    return r;
  };
  std::vector<ListedRemoval> rows = {row(1, "waiting", 0), row(2, "due", 80), row(3, "failing", 0),
                                     row(4, "freed", 0)};
  rows[0].size_bytes = 1536;
  rows[1].size_bytes = 12;
  rows[2].failures = 2;
  rows[2].last_error = "why";
  rows[3].freeing_since = queued + 60;
  const auto lines = rows_of(rows, std::nullopt, hours(72), queued + 3600);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].substr(0, 9), "ID       ");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1.5 KiB  in its grace period until 2026-12-18 02:00:00", "m/waiting"},
      {"12 B  due", "m/due"},
      {"-  failing (2 times): why", "m/failing"},
      {"-  being freed since 2026-12-15 02:01:00", "m/freed"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(lines[i + 1].find(expected[i].first), std::string::npos) << lines[i + 1];
    EXPECT_TRUE(lines[i + 1].ends_with(expected[i].second)) << lines[i + 1];
  }
  EXPECT_EQ(lines[5], "4 queued removals");

  // Held: every row but the one being freed.
  const auto held = rows_of(rows, queued, hours(72), queued + 3600);
  EXPECT_EQ(held[0],
            "Removals held since 2026-12-15 02:00:00: nothing is freed until `cairnvault queue release`.");
  for (std::size_t i = 2; i <= 4; ++i) EXPECT_NE(held[i].find(" held "), std::string::npos) << held[i];
  EXPECT_NE(held[5].find("being freed"), std::string::npos);
}

}  // namespace
}  // namespace cairnvault
