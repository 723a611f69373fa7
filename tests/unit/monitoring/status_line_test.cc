// The line `systemctl status` shows: the connection in words, the requests answered, the removals queued
// and those failing, and a damaged queue database.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "monitoring/status_line.h"

namespace cairnvault {
namespace {

using metrics::Stage;

// A local time of 7 March 2024, or of the day before.
Clock::Wall::time_point local(int hour, int minute, int day = 7) {
  // Zeroes the seconds and the fields mktime works out for itself, so a time such as 09:12 means
  // 09:12:00 in the time zone of the machine running the test.
  std::tm fields{};
  // tm_year counts from 1900 and tm_mon from 0: 2024 is stored as 124 and March as 2.
  fields.tm_year = 2024 - 1900;
  fields.tm_mon = 2;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  // Minus one leaves it to mktime whether daylight saving is in force that day; a fixed answer
  // could shift the hour in some zones.
  fields.tm_isdst = -1;
  return Clock::Wall::from_time_t(std::mktime(&fields));
}

// The other fields keep their defaults, and the expected lines rely on that: what a case leaves
// unset must not show.
metrics::Snapshot with_requests(std::uint64_t success, std::uint64_t error) {
  metrics::Snapshot s;
  s.requests[1].success = success;  // spread over kinds: the line adds them all up
  s.requests[7].error = error;
  return s;
}

TEST(StatusLine, SaysWhereTheConnectionIsAndCountsRequestsAndRemovals) {
  struct Case {
    const char* name;
    metrics::Snapshot snapshot;
    std::string line;
  };
  std::vector<Case> cases;
  {
    // 1000 successes and 204 errors come out as 1,204, which shows both the adding up and the
    // thousands separator.
    metrics::Snapshot s = with_requests(1000, 204);
    s.stage = Stage::logged_in;
    s.last_login = local(9, 12);
    s.queue_length = 2;
    cases.push_back(
        {"logged in today", s,
         "logged in to backup.example.org:7000 since 09:12; 1,204 requests answered; 2 removals queued"});
    // The same snapshot is changed step by step; push_back stores a copy, so the cases already
    // listed keep their values. A login on the 6th, seen from the 7th, is shown with its date.
    s.last_login = local(23, 59, 6);
    s.queue_length = 1;
    cases.push_back(
        {"logged in the day before", s,
         "logged in to backup.example.org:7000 since 2024-03-06 23:59; 1,204 requests answered; 1 "
         "removal queued"});
    s.last_login = local(9, 12);
    s.queue_length = 3;
    s.removals_failing = 2;
    cases.push_back({"removals failing", s,
                     "logged in to backup.example.org:7000 since 09:12; 1,204 requests answered; 3 removals "
                     "queued; 2 removals failing"});
    s.removals_failing = 1;
    cases.push_back({"one removal failing", s,
                     "logged in to backup.example.org:7000 since 09:12; 1,204 requests answered; 3 removals "
                     "queued; 1 removal failing"});
  }
  {
    // queue_length stays unset here, so the line says nothing of removals, unlike a known length
    // of 0, which gives "0 removals queued".
    metrics::Snapshot s = with_requests(1, 0);
    s.stage = Stage::logging_in;
    cases.push_back({"queue not read yet", s, "logging in to backup.example.org:7000; 1 request answered"});
  }
  {
    metrics::Snapshot s = with_requests(1234567, 0);
    s.stage = Stage::waiting;
    // The line break in the error must become a space, as the status is a single line.
    s.last_error = "certificate verify failed\n(unable to get local issuer certificate)";
    s.queue_length = 0;
    cases.push_back(
        {"after a failure, on one line", s,
         "connecting to backup.example.org:7000 (last error: certificate verify failed (unable to get "
         "local issuer certificate)); 1,234,567 requests answered; 0 removals queued"});
    // A handshake reads "connecting to" just as waiting does; with the error cleared, the
    // parenthesis goes too.
    s.stage = Stage::handshaking;
    s.last_error.clear();
    cases.push_back(
        {"first attempt", s,
         "connecting to backup.example.org:7000; 1,234,567 requests answered; 0 removals queued"});
    s.queue_database_damaged = true;
    cases.push_back({"damaged queue database", s,
                     "connecting to backup.example.org:7000; 1,234,567 requests answered; 0 removals queued; "
                     "queue database damaged"});
    s.queue_length.reset();
    cases.push_back({"damaged before the queue could be read", s,
                     "connecting to backup.example.org:7000; 1,234,567 requests answered; queue database "
                     "damaged"});
    // The length is still unset from the case before, so the unavailable area directly follows the
    // requests.
    s.queue_database_damaged = false;
    s.backup_area_available = false;
    cases.push_back({"a disk not mounted", s,
                     "connecting to backup.example.org:7000; 1,234,567 requests answered; backup area "
                     "unavailable"});
  }
  for (const auto& c : cases) {
    // The present is fixed at 15:00 on 7 March, which makes 09:12 a time of today and 23:59 on the
    // 6th one of the day before, whatever day the test runs.
    EXPECT_EQ(status_line(c.snapshot, "backup.example.org:7000", local(15, 0)), c.line) << c.name;
  }
}

}  // namespace
}  // namespace cairnvault
