/*
 * Turns a metrics snapshot into one line of text, joined from parts with semicolons. The
 * connection's state and the requests answered are always there; the queue's length appears once
 * it is known, and the remaining parts while their condition holds. Nothing is kept between calls:
 * the same snapshot, server and moment give the same line in the same time zone.
 */
#include "monitoring/status_line.h"

#include <ctime>
#include <numeric>

#include <fmt/format.h>

#include "runtime/local_time.h"

namespace cairnvault {
namespace {

// 1204 as "1,204".
std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for "1204" at i = 1, with 3
    // left. The test on i keeps "204" from becoming ",204".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string plural(std::uint64_t count, std::string_view noun) {
  return fmt::format("{} {}{}", grouped(count), noun, count == 1 ? "" : "s");
}

// "09:12" today, "2024-03-07 09:12" on an earlier day.
std::string since(Clock::Wall::time_point at, Clock::Wall::time_point now) {
  const std::tm then = local_fields(at);
  const std::tm today = local_fields(now);
  const std::string time = fmt::format("{:02}:{:02}", then.tm_hour, then.tm_min);
  // The day of the year repeats, so the year is compared too.
  if (then.tm_year == today.tm_year && then.tm_yday == today.tm_yday) return time;
  return fmt::format("{:04}-{:02}-{:02} {}", then.tm_year + 1900, then.tm_mon + 1, then.tm_mday, time);
}

// The notification protocol ends an assignment at a line feed: an error text must not hold one.
std::string one_line(std::string text) {
  for (char& c : text) {
    // Without the cast, bytes of UTF-8 text from 0x80 up would be negative where char is signed,
    // and would turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

std::string connection(const metrics::Snapshot& s, std::string_view server, Clock::Wall::time_point now) {
  switch (s.stage) {
    case metrics::Stage::logged_in:
      return fmt::format("logged in to {} since {}", server, since(s.last_login.value_or(now), now));
    case metrics::Stage::logging_in:
      return fmt::format("logging in to {}", server);
    default:
      // No error text yet means no attempt has ended with one. Waiting between attempts also reads
      // as connecting.
      if (s.last_error.empty()) return fmt::format("connecting to {}", server);
      return fmt::format("connecting to {} (last error: {})", server, one_line(s.last_error));
  }
}

}  // namespace

std::string status_line(const metrics::Snapshot& snapshot, std::string_view server,
                        Clock::Wall::time_point now) {
  const std::uint64_t answered = std::accumulate(
      snapshot.requests.begin(), snapshot.requests.end(), std::uint64_t{0},
      [](std::uint64_t sum, const metrics::RequestCounts& c) { return sum + c.success + c.error; });
  std::string line =
      fmt::format("{}; {} answered", connection(snapshot, server, now), plural(answered, "request"));
  // Tests whether the length is known, not whether it is zero: an empty queue shows as "0 removals
  // queued".
  if (snapshot.queue_length) {
    line += fmt::format("; {} queued", plural(static_cast<std::uint64_t>(*snapshot.queue_length), "removal"));
  }
  if (snapshot.removals_failing > 0) {
    line += fmt::format("; {} failing", plural(snapshot.removals_failing, "removal"));
  }
  if (snapshot.removals_held) line += "; removals held";
  if (snapshot.queue_database_damaged) line += "; queue database damaged";
  if (!snapshot.backup_area_available) line += "; backup area unavailable";
  return line;
}

}  // namespace cairnvault
