/*
 * Gathers what identifies this process and machine, stamps events with it, and turns an event into
 * the newline-framed text that is posted. SentrySource::of_this_process fills the source,
 * SentryEvent::now copies it into a new event beside a fresh id and the clock's time, and the
 * caller then adds the message or exception and the thread's details. envelope builds on
 * event_json and calls it first, since its item header needs the payload's size. The functions
 * keep no state between calls.
 */
#include "reporting/sentry_event.h"

#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include "runtime/clock.h"
#include "version.h"

namespace cairnvault {
namespace {

// RFC 3339 in UTC with milliseconds, the form the protocol documents.
std::string rfc3339(std::chrono::system_clock::time_point when) {
  // The count is in whole milliseconds since the epoch, so the remainder by 1000 is the part that
  // the seconds below leave out: 1500 ms gives 1970-01-01T00:00:01.500Z.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc, millis);
}

std::string host_name() {
  char name[256] = {};
  // The call is offered one byte less than the buffer, so the last zero stays and a name cut short
  // still ends in NUL.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The KEY=VALUE lines of os-release(5), with their quotes taken off.
std::map<std::string, std::string> os_release() {
  std::map<std::string, std::string> fields;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file) continue;
    for (std::string line; std::getline(file, line);) {
      const auto equals = line.find('=');
      if (equals == std::string::npos || line.starts_with('#')) continue;
      std::string value = line.substr(equals + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      // A key that comes twice keeps its first value, as emplace does not overwrite.
      fields.emplace(line.substr(0, equals), std::move(value));
    }
    // The first file that opens is the only one read: the second is a fallback, not a source for
    // fields the first lacks.
    break;
  }
  return fields;
}

// A template of ours ("{}" where a parameter goes) in the placeholders Sentry's ingestion fills from the
// parameters: "%s" for each "{}", "%%" for a "%" of its own, "{" and "}" for "{{" and "}}".
std::string sentry_placeholders(std::string_view text) {
  std::string converted;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    // Each two-character form takes an extra step of i, so its second half is not read again: "50%
    // of {{{}}}" becomes "50%% of {%s}".
    if (rest.starts_with("{}")) {
      converted += "%s";
      ++i;
    } else if (rest.starts_with("{{") || rest.starts_with("}}")) {
      converted += text[i];
      ++i;
    } else if (text[i] == '%') {
      converted += "%%";
    } else {
      converted += text[i];
    }
  }
  return converted;
}

boost::json::array json_texts(const std::vector<std::string>& texts) {
  boost::json::array array;
  for (const auto& text : texts) array.emplace_back(text);
  return array;
}

}  // namespace

SentrySource SentrySource::of_this_process() {
  SentrySource source;
  source.release = fmt::format("cairnvault@{}", kVersion);
  const char* environment = std::getenv("SENTRY_ENVIRONMENT");
  // A variable that is set but empty counts as unset.
  source.environment = environment && *environment ? environment : "production";
  source.server_name = host_name();
  utsname kernel{};
  if (::uname(&kernel) == 0) {
    source.os_name = kernel.sysname;
    source.kernel_version = kernel.release;
  }
  auto release = os_release();
  // Comes after uname on purpose: NAME replaces the kernel's name, which stays when os-release has
  // none.
  if (auto name = release.find("NAME"); name != release.end()) source.os_name = name->second;
  if (auto version = release.find("VERSION_ID"); version != release.end())
    source.os_version = version->second;
  return source;
}

std::string new_event_id() {
  std::array<std::uint8_t, 16> bytes{};
  // Up to 256 bytes come whole once the kernel's pool is ready (waited for); a signal may interrupt it.
  while (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) && errno == EINTR) {
  }
  // Only the upper four bits change, so 0xab becomes 0x4b and the id's 13th digit is 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4: random
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  std::string id;
  // Two digits a byte, with a leading zero for small ones, keep the id at 32.
  for (const auto byte : bytes) fmt::format_to(std::back_inserter(id), "{:02x}", byte);
  return id;
}

SentryEvent SentryEvent::now(const SentrySource& source, const Clock& clock) {
  SentryEvent event;
  event.event_id = new_event_id();
  event.timestamp = clock.wall_now();
  event.source = source;
  return event;
}

std::string event_json(const SentryEvent& event) {
  const SentrySource& source = event.source;
  boost::json::object thread{
      {"id", event.thread_id}, {"name", event.thread_name}, {"crashed", event.crashed}, {"current", true}};
  boost::json::object os{{"type", "os"}, {"name", source.os_name}, {"kernel_version", source.kernel_version}};
  // An unknown version leaves the key out rather than sending an empty text.
  if (!source.os_version.empty()) os["version"] = source.os_version;
  boost::json::object object{
      {"event_id", event.event_id},
      {"timestamp", rfc3339(event.timestamp)},
      {"platform", "native"},
      {"level", event.crashed ? "fatal" : "error"},
      {"release", source.release},
      {"environment", source.environment},
      {"server_name", source.server_name},
      {"contexts", {{"os", std::move(os)}}},
      {"threads", {{"values", boost::json::array{std::move(thread)}}}},
  };
  if (event.message) {
    object["logentry"] = {{"message", sentry_placeholders(event.message->template_text)},
                          {"params", json_texts(event.message->params)},
                          {"formatted", event.message->formatted}};
  }
  // Tested apart from the message, so an event with both set carries both. The thread_id repeats
  // the id in "threads", which ties the exception to that entry.
  if (event.exception) {
    boost::json::object exception{
        {"type", event.exception->type},
        {"value", event.exception->value},
        {"thread_id", event.thread_id},
        {"mechanism", {{"type", event.exception->mechanism}, {"handled", false}}},
    };
    object["exception"] = {{"values", boost::json::array{std::move(exception)}}};
  }
  return boost::json::serialize(object);
}

std::string envelope(const SentryEvent& event, std::chrono::system_clock::time_point sent_at) {
  const std::string payload = event_json(event);
  const boost::json::object header{{"event_id", event.event_id}, {"sent_at", rfc3339(sent_at)}};
  // The length counts the payload's bytes alone, without the newline that follows it.
  const boost::json::object item{{"type", "event"}, {"length", payload.size()}};
  // Newlines can part the three pieces because serialize escapes those inside strings, which keeps
  // each piece on one line.
  return fmt::format("{}\n{}\n{}\n", boost::json::serialize(header), boost::json::serialize(item), payload);
}

}  // namespace cairnvault
