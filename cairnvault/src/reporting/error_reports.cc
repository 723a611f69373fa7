#include "reporting/error_reports.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "reporting/curl_library.h"
#include "reporting/sentry_client.h"
#include "reporting/sentry_event.h"
#include "runtime/clock.h"

namespace cairnvault::error_reports {
namespace {

std::mutex client_mutex;
std::shared_ptr<SentryClient> client;  // null while reporting is off
const Clock* client_clock = nullptr;   // the one setup was given: the reports' timestamps

std::string current_thread_name() {
  // The initial thread carries the process's name, which must stay as it is for ps and friends.
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

[[noreturn]] void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (const auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = fmt::format("terminate called after throwing an exception: {}", e.what());
    } catch (...) {
      message = "terminate called after throwing an exception of unknown type";
    }
  }
  internal_error(message);
  shutdown();
  std::abort();
}

}  // namespace

std::string configured_dsn() {
  if (const char* dsn = std::getenv("SENTRY_DSN")) return dsn;
  return CAIRNVAULT_SENTRY_DSN;
}

cairnshared::Result<void> setup(std::string_view dsn, const Clock& clock) {
  if (dsn.empty()) return {};
  auto parsed = SentryDsn::parse(dsn);
  if (!parsed) return cairnshared::fail("invalid value for DSN");
  auto curl = load_curl();
  if (!curl) return std::unexpected(curl.error());
  auto started = std::make_shared<SentryClient>(std::move(*parsed), **curl, clock);
  std::lock_guard lock(client_mutex);
  client = std::move(started);
  client_clock = &clock;
  return {};
}

void shutdown() {
  std::shared_ptr<SentryClient> last;
  {
    std::lock_guard lock(client_mutex);
    last = std::move(client);
  }
  // The client's destructor sends what is queued, waiting no longer than its shutdown time.
}

void internal_error(std::string_view message) {
  try {
    const std::string thread = current_thread_name();
    fmt::print(stderr, "thread '{}' internal error: {}\n", thread, message);
    std::fflush(stderr);
    std::shared_ptr<SentryClient> reporter;
    const Clock* clock = nullptr;
    {
      std::lock_guard lock(client_mutex);
      reporter = client;
      clock = client_clock;
    }
    if (!reporter) return;
    SentryEvent event = SentryEvent::now(std::string(message), *clock);
    event.thread_name = thread;
    event.thread_id = static_cast<long>(::syscall(SYS_gettid));
    reporter->send(envelope(event, clock->wall_now()));
  } catch (...) {
    // Out of memory while reporting: nothing more can be done.
  }
}

void install_terminate_handler() {
  std::set_terminate(on_terminate);
}

}  // namespace cairnvault::error_reports
