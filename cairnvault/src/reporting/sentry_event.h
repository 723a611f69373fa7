// One error report in the Sentry protocol: the event and the envelope that carries it.
#pragma once

#include <chrono>
#include <string>

namespace cairnvault {

class Clock;

struct SentryEvent {
  std::string event_id;  // 32 lowercase hex digits
  std::chrono::system_clock::time_point timestamp;
  std::string message;
  std::string thread_name;
  long thread_id = 0;
  std::string server_name;
  std::string release;  // "cairnvault@{version}"

  // A fresh event id, the current time on `clock`'s wall clock, the host name and the release; the caller
  // fills in the rest.
  static SentryEvent now(std::string message, const Clock& clock);
};

// The event as JSON: event_id, timestamp, platform "native", level "error", message, release, server_name
// and the thread that raised it.
std::string event_json(const SentryEvent& event);

// The envelope posted to the endpoint: a header line (with `sent_at`), an item header line, the event JSON.
std::string envelope(const SentryEvent& event, std::chrono::system_clock::time_point sent_at);

}  // namespace cairnvault
