#include "reporting/error_reports.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

#include <fmt/format.h>

#include "reporting/curl_library.h"
#include "reporting/sentry_client.h"
#include "reporting/sentry_event.h"
#include "runtime/clock.h"

namespace cairnvault::error_reports {
namespace {

std::mutex client_mutex;
std::shared_ptr<SentryClient> client;         // null while reporting is off
const Clock* client_clock = nullptr;          // the one setup was given: the reports' timestamps
const SentrySource* client_source = nullptr;  // read at setup, kept until the process ends

std::string current_thread_name() {
  // The initial thread carries the process's name, which must stay as it is for ps and friends.
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  // Linux limits thread names to 16 bytes, terminator included.
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// The exception `error` holds: its type and its text.
SentryException exception_of(std::exception_ptr error, std::string mechanism) {
  SentryException exception{"unknown exception", "unknown exception", std::move(mechanism)};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    exception.type = demangled(typeid(e).name());
    exception.value = e.what();
  } catch (...) {
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      exception.type = demangled(type->name());
    }
  }
  return exception;
}

// The line on standard error, then the report, when reporting is on. The thread's name and id are the
// caller's.
void report(std::string_view line, std::optional<SentryMessage> message,
            std::optional<SentryException> exception, bool crashed) {
  try {
    const std::string thread = current_thread_name();
    fmt::print(stderr, "thread '{}' internal error: {}\n", thread, line);
    std::fflush(stderr);
    std::shared_ptr<SentryClient> reporter;
    const Clock* clock = nullptr;
    const SentrySource* source = nullptr;
    {
      std::lock_guard lock(client_mutex);
      reporter = client;
      clock = client_clock;
      source = client_source;
    }
    if (!reporter) return;
    SentryEvent event = SentryEvent::now(*source, *clock);
    event.message = std::move(message);
    event.exception = std::move(exception);
    event.crashed = crashed;
    event.thread_name = thread;
    event.thread_id = static_cast<long>(::syscall(SYS_gettid));
    reporter->send(envelope(event, clock->wall_now()));
  } catch (...) {
    // Out of memory while reporting: nothing more can be done.
  }
}

// The thread that calls std::terminate ends the process: its report says it crashed, and is sent before
// the abort.
[[noreturn]] void on_terminate() {
  if (const auto error = std::current_exception()) {
    SentryException exception = exception_of(error, "terminate");
    const std::string line = fmt::format("terminate called after throwing an exception: {}", exception.value);
    report(line, std::nullopt, std::move(exception), true);
  } else {
    constexpr std::string_view text = "terminate called without an active exception";
    report(text, SentryMessage{std::string(text), {}, std::string(text)}, std::nullopt, true);
  }
  shutdown();
  std::abort();
}

}  // namespace

std::string configured_dsn() {
  // A variable that is set but empty still wins over the build-time value, and so turns reporting
  // off.
  if (const char* dsn = std::getenv("SENTRY_DSN")) return dsn;
  return CAIRNVAULT_SENTRY_DSN;
}

cairnshared::Result<void> setup(std::string_view dsn, const Clock& clock) {
  if (dsn.empty()) return {};
  auto parsed = SentryDsn::parse(dsn);
  if (!parsed) return cairnshared::fail("invalid value for DSN");
  auto curl = load_curl();
  if (!curl) return std::unexpected(curl.error());
  // Never destroyed: a report may be made from a thread that outlives main().
  static const SentrySource* const source = new SentrySource(SentrySource::of_this_process());
  auto started = std::make_shared<SentryClient>(std::move(*parsed), **curl, clock);
  std::lock_guard lock(client_mutex);
  client = std::move(started);
  client_clock = &clock;
  client_source = source;
  return {};
}

void shutdown() {
  // Declared outside the block, so that a destructor run from here, which may wait for the
  // network, starts after the mutex is released.
  std::shared_ptr<SentryClient> last;
  {
    std::lock_guard lock(client_mutex);
    last = std::move(client);
  }
  // The client's destructor sends what is queued, waiting no longer than its shutdown time.
}

void report_message(std::string_view format, std::vector<std::string> params, std::string message) {
  report(message, SentryMessage{std::string(format), std::move(params), message}, std::nullopt, false);
}

void internal_error(std::string_view message) {
  try {
    // Its braces are its own: no parameter goes there.
    std::string as_template;
    for (const char c : message) {
      as_template += c;
      if (c == '{' || c == '}') as_template += c;
    }
    report_message(as_template, {}, std::string(message));
  } catch (...) {
  }
}

void task_ended_by(std::exception_ptr error) {
  try {
    SentryException exception = exception_of(error, "task");
    const std::string line = exception.value;
    report(line, std::nullopt, std::move(exception), false);
  } catch (...) {
  }
}

void install_terminate_handler() {
  std::set_terminate(on_terminate);
}

}  // namespace cairnvault::error_reports
