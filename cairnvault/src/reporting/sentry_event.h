// One error report in the Sentry protocol: the event and the envelope that carries it, in the form that
// Sentry's ingestion and its tools read (sentry-cli, @sentry/core's envelope parser).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cairnvault {

class Clock;

// What every report of this process says of where it comes from.
struct SentrySource {
  std::string release;         // "cairnvault@{version}"
  std::string environment;     // $SENTRY_ENVIRONMENT, else "production"
  std::string server_name;     // the host name
  std::string os_name;         // NAME of os-release, else the kernel's name ("Linux")
  std::string os_version;      // VERSION_ID of os-release; "" when it has none
  std::string kernel_version;  // the kernel's release

  // Read once, when reporting starts: the environment variable, the host name, os-release and uname.
  static SentrySource of_this_process();
};

// A message as a template with "{}" where each parameter goes, its parameters, and the text made of both.
// Sentry groups events by the template: one fault is one issue, whatever path or error it names.
struct SentryMessage {
  std::string template_text;
  std::vector<std::string> params;
  std::string formatted;
};

// An exception that ended a task, or the process: its type (demangled) and its what().
struct SentryException {
  std::string type;
  std::string value;
  std::string mechanism;  // how it was caught: "task" (the task ended, the process goes on), "terminate"
};

struct SentryEvent {
  std::string event_id;  // a UUID v4, as 32 lowercase hex digits
  std::chrono::system_clock::time_point timestamp;
  // The message, for an event without an exception.
  std::optional<SentryMessage> message;
  std::optional<SentryException> exception;
  std::string thread_name;
  long thread_id = 0;
  bool crashed = false;  // the thread that raised it ends the process: std::terminate
  SentrySource source;

  // A fresh event id and the current time on `clock`'s wall clock; the caller fills in the rest.
  static SentryEvent now(const SentrySource& source, const Clock& clock);
};

// A random UUID (version 4, RFC 4122 variant) as 32 lowercase hex digits: the form of Sentry's event ids.
std::string new_event_id();

// The event as JSON: event_id, timestamp, platform "native", level ("fatal" when crashed, else "error"),
// logentry (its template with Sentry's "%s" placeholders) or exception, release, environment, server_name,
// contexts.os and the thread that raised it.
std::string event_json(const SentryEvent& event);

// The envelope posted to the endpoint: a header line (with `sent_at`), an item header line, the event JSON.
std::string envelope(const SentryEvent& event, std::chrono::system_clock::time_point sent_at);

}  // namespace cairnvault
