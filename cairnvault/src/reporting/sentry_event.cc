#include "reporting/sentry_event.h"

#include <unistd.h>

#include <ctime>
#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include "runtime/clock.h"
#include "version.h"

namespace cairnvault {
namespace {

std::string new_event_id() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", random(), random());
}

// RFC 3339 in UTC with milliseconds, the form the protocol documents.
std::string rfc3339(std::chrono::system_clock::time_point when) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc, millis);
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

SentryEvent SentryEvent::now(std::string message, const Clock& clock) {
  SentryEvent event;
  event.event_id = new_event_id();
  event.timestamp = clock.wall_now();
  event.message = std::move(message);
  event.server_name = host_name();
  event.release = fmt::format("cairnvault@{}", kVersion);
  return event;
}

std::string event_json(const SentryEvent& event) {
  boost::json::object thread{
      {"id", event.thread_id}, {"name", event.thread_name}, {"crashed", true}, {"current", true}};
  boost::json::object object{
      {"event_id", event.event_id},
      {"timestamp", rfc3339(event.timestamp)},
      {"platform", "native"},
      {"level", "error"},
      {"message", {{"formatted", event.message}}},
      {"release", event.release},
      {"server_name", event.server_name},
      {"threads", {{"values", boost::json::array{std::move(thread)}}}},
  };
  return boost::json::serialize(object);
}

std::string envelope(const SentryEvent& event, std::chrono::system_clock::time_point sent_at) {
  const std::string payload = event_json(event);
  const boost::json::object header{{"event_id", event.event_id}, {"sent_at", rfc3339(sent_at)}};
  const boost::json::object item{{"type", "event"}, {"length", payload.size()}};
  return fmt::format("{}\n{}\n{}\n", boost::json::serialize(header), boost::json::serialize(item), payload);
}

}  // namespace cairnvault
