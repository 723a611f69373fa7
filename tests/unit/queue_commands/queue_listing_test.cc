// What `cairnvault queue list` says of each removal: its size where measured, and one state, the one that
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
std::vector<std::string> rows_of(const std::vector<ledger::Removal>& removals,
                                 const QueueSituation& situation, std::optional<std::int64_t> held,
                                 std::int64_t now) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string text = format_listing(removals, situation, held, now);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(QueueListing, EachRowSaysItsSizeAndTheStateThatMattersMost) {
  const std::int64_t queued = 1797300000;  // 2026-12-15 02:00:00 UTC
  const std::int64_t node_now = 500000;    // the node's running time, an hour after the first was queued
  auto removal = [&](std::int64_t id, std::string dir, std::int64_t age_hours) {
    ledger::Removal r;
    r.id = id;
    r.module = "m";
    r.dir = std::move(dir);
    r.queued_at = queued - age_hours * 3600;
    r.phase = ledger::Phase::waiting;
    r.queued_node_seconds = node_now - 3600 - age_hours * 3600;
    return r;
  };
  std::vector<ledger::Removal> removals = {removal(1, "waiting", 0), removal(2, "due", 80),
                                           removal(3, "failing", 0), removal(4, "freed", 0),
                                           removal(5, "freed-failing", 0)};
  removals[0].size_bytes = 1536;
  removals[1].size_bytes = 12;
  removals[2].failures = 2;
  removals[2].last_error = "why";
  removals[3].phase = ledger::Phase::freeing;
  removals[3].phase_since = queued + 60;
  removals[4].phase = ledger::Phase::freeing;
  removals[4].failures = 5;
  removals[4].last_error = "immutable";
  QueueSituation situation{.held = false, .grace = hours(72), .node_seconds = node_now};
  const auto lines = rows_of(removals, situation, std::nullopt, queued + 3600);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].substr(0, 9), "ID       ");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1.5 KiB  in its grace period until 2026-12-18 02:00:00", "m/waiting"},
      {"12 B  due", "m/due"},
      {"-  failing (2 times): why", "m/failing"},
      {"-  being freed since 2026-12-15 02:01:00", "m/freed"},
      // Failing, whatever else is true of it: here, claimed and being freed.
      {"-  failing (5 times): immutable", "m/freed-failing"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(lines[i + 1].find(expected[i].first), std::string::npos) << lines[i + 1];
    EXPECT_TRUE(lines[i + 1].ends_with(expected[i].second)) << lines[i + 1];
  }
  EXPECT_EQ(lines[6], "5 queued removals");

  // Held: every removal that waits; the one being freed and the failing ones say so.
  situation.held = true;
  const auto held = rows_of(removals, situation, queued, queued + 3600);
  EXPECT_EQ(held[0],
            "Removals held since 2026-12-15 02:00:00: nothing is freed until `cairnvault queue release`.");
  for (std::size_t i = 2; i <= 3; ++i) EXPECT_NE(held[i].find(" held "), std::string::npos) << held[i];
  EXPECT_NE(held[4].find("failing (2 times)"), std::string::npos);
  EXPECT_NE(held[5].find("being freed"), std::string::npos);
  EXPECT_NE(held[6].find("failing (5 times)"), std::string::npos);
}

TEST(QueueListing, RemovalsUnderWayOrOfAnOlderVersionSayWhatTheyAre) {
  ledger::Removal accepting, restoring, older;
  accepting.phase = ledger::Phase::accepting;
  restoring.phase = ledger::Phase::restoring;
  older.phase = ledger::Phase::unclaimed;  // queued without a grace period
  const QueueSituation situation{.held = false, .grace = hours(72), .node_seconds = 10};
  const auto lines = rows_of({accepting, restoring, older}, situation, std::nullopt, 0);
  EXPECT_NE(lines[1].find("being accepted"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("being restored"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" due "), std::string::npos) << lines[3];
}

}  // namespace
}  // namespace cairnvault
