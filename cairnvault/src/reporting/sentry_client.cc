#include "reporting/sentry_client.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "monitoring/node_metrics.h"
#include "reporting/curl_library.h"
#include "runtime/clock.h"
#include "version.h"

namespace cairnvault {

struct SentryClient::State {
  const CurlLibrary* curl = nullptr;
  const Clock* clock = nullptr;
  SentryDsn dsn;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool busy = false;
  bool stopping = false;
  Clock::Steady::time_point blocked_until{};
};

namespace {

constexpr std::chrono::seconds kDefaultRetryAfter{60};

// Without a write callback libcurl would print the body on standard output, and returning less
// than the full size would abort the transfer.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// Picks up "Retry-After: {seconds}" from the answer's headers.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* retry_after) {
  std::string_view line(data, size * count);
  constexpr std::string_view name = "retry-after:";
  if (line.size() > name.size() && std::equal(name.begin(), name.end(), line.begin(),
                                              [](char a, char b) { return a == std::tolower(b); })) {
    line.remove_prefix(name.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    long seconds = 0;
    // from_chars stops at the line end after the digits; a date in place of a number fails here
    // and leaves the value at zero.
    if (std::from_chars(line.data(), line.data() + line.size(), seconds).ec == std::errc{} && seconds > 0) {
      *static_cast<std::chrono::seconds*>(retry_after) = std::chrono::seconds(seconds);
    }
  }
  return size * count;
}

// The endpoint's answer to one post: its HTTP status (0 when none came), and how long it asks us to stay
// away (zero when it did not).
struct Answer {
  long status = 0;
  std::chrono::seconds retry_after{0};
};

Answer post(const CurlLibrary& lib, const SentryDsn& dsn, const std::string& envelope) {
  CURL* curl = lib.easy_init();
  if (!curl) return {};
  curl_slist* headers = nullptr;
  headers = lib.slist_append(headers, "Content-Type: application/x-sentry-envelope");
  // The client's name, as the endpoint's auth header and the HTTP user agent give it.
  const std::string client = fmt::format("cairnvault/{}", kVersion);
  const std::string auth = "X-Sentry-Auth: " + dsn.auth_header(client);
  headers = lib.slist_append(headers, auth.c_str());
  const std::string url = dsn.envelope_url();
  std::chrono::seconds retry_after{0};

  lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl, CURLOPT_USERAGENT, client.c_str());
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
  lib.easy_setopt(curl, CURLOPT_HEADERDATA, &retry_after);
  long status = 0;
  if (lib.easy_perform(curl) == CURLE_OK) lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  lib.slist_free_all(headers);
  lib.easy_cleanup(curl);
  if (status != 429) return {status, std::chrono::seconds{0}};
  return {status, retry_after.count() > 0 ? retry_after : kDefaultRetryAfter};
}

}  // namespace

SentryClient::SentryClient(SentryDsn dsn, const CurlLibrary& curl, const Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->curl = &curl;
  state_->clock = &clock;
  state_->dsn = std::move(dsn);
  thread_ = std::thread([state = state_] { run(state); });
}

SentryClient::~SentryClient() {
  flush(kShutdownWait);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // A post still under way after the wait is left to finish on its own: the thread holds its own state.
  std::unique_lock lock(state_->mutex);
  // Once stopping is set under this mutex the thread can begin no new post, so when it is not busy
  // the join is short.
  if (state_->busy) {
    lock.unlock();
    thread_.detach();
  } else {
    lock.unlock();
    thread_.join();
  }
}

void SentryClient::send(std::string envelope) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(envelope));
  }
  state_->changed.notify_all();
}

bool SentryClient::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->queue.empty() && !state_->busy; });
}

void SentryClient::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->stopping) return;
    std::string envelope = std::move(state->queue.front());
    state->queue.pop_front();
    const bool blocked = state->clock->steady_now() < state->blocked_until;
    state->busy = !blocked;
    lock.unlock();
    const Answer answer = blocked ? Answer{} : post(*state->curl, state->dsn, envelope);
    if (answer.status / 100 == 2) metrics::error_report_sent();
    lock.lock();
    if (answer.retry_after.count() > 0)
      state->blocked_until = state->clock->steady_now() + answer.retry_after;
    state->busy = false;
    state->changed.notify_all();
  }
}

}  // namespace cairnvault
