/*
 * Keeps the daemon's counters and states in one process-wide snapshot behind a mutex. Each
 * reporting call hands a small change to `update`, which applies it under the lock; a reader takes
 * a whole copy and works on it unlocked. The stage is more than a value to show: how the end of an
 * attempt is counted can depend on the stage last reported, so stages must be reported as they are
 * reached and before the call that ends the attempt.
 */
#include "monitoring/node_metrics.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace cairnvault::metrics {
namespace {

struct Registry {
  std::mutex mutex;
  Snapshot values;
};

// Never destroyed: threads that outlive main() (a report still being posted) may still count.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// `change` runs with the lock held, and std::mutex is not recursive: a change must not call
// `update` or `snapshot` itself.
template <class F>
void update(F&& change) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  change(r);
}

End failed_step(Stage stage) {
  switch (stage) {
    case Stage::resolving:
      return End::address;
    case Stage::connecting:
      return End::tcp;
    case Stage::handshaking:
      return End::tls;
    // A failure while logging in counts as a failed write, as does one in a stage that is no step
    // of an attempt.
    default:
      return End::write;
  }
}

void end_attempt(Registry& r, End reason, std::string text) {
  // This must read the stage before it becomes `waiting` below. A close while logged in raises
  // `closes`; a close while still logging in raises ends[6], the slot of End::closed.
  if (reason == End::closed && r.values.stage == Stage::logged_in) {
    ++r.values.closes;
  } else {
    ++r.values.ends[static_cast<std::size_t>(reason)];
  }
  r.values.last_error = std::move(text);
  r.values.stage = Stage::waiting;
}

}  // namespace

Snapshot snapshot() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.values;
}

void attempt_started() {
  update([](Registry& r) {
    ++r.values.attempts;
    r.values.stage = Stage::resolving;
  });
}

void process_started(Clock::Wall::time_point at) {
  update([&](Registry& r) { r.values.started = at; });
}

void stage(Stage stage) {
  update([&](Registry& r) { r.values.stage = stage; });
}

void logged_in(Clock::Wall::time_point at) {
  update([&](Registry& r) {
    r.values.stage = Stage::logged_in;
    r.values.last_login = at;
  });
}

void attempt_ended(End reason, std::string text) {
  update([&](Registry& r) { end_attempt(r, reason, std::move(text)); });
}

void attempt_failed(std::string text) {
  // The step is looked up under the same lock that records the failure, so no other report can
  // move the stage in between. A failure while handshaking raises ends[2], the slot of End::tls.
  update([&](Registry& r) { end_attempt(r, failed_step(r.values.stage), std::move(text)); });
}

void server_message(Clock::Wall::time_point at) {
  update([&](Registry& r) { r.values.last_server_message = at; });
}

void request_answered(std::size_t kind, bool success, Clock::Steady::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  // The first bound not below the latency, so a bound belongs to its own bucket: 0.005 s goes to
  // bucket 1, 0.03 s to bucket 3 (up to 0.1 s). Above 1800 s the search yields index 10, the extra
  // last bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) - kLatencyBounds.begin());
  update([&](Registry& r) {
    // `at` throws on a kind out of range, before any counter has changed.
    RequestCounts& counts = r.values.requests.at(kind);
    ++(success ? counts.success : counts.error);
    ++counts.buckets[bucket];
    counts.seconds += seconds;
  });
}

void removal_queued() {
  update([](Registry& r) {
    ++r.values.removals_queued;
    // An unknown length stays unknown instead of starting at 1. A later `queue_length` overwrites
    // the sum with the rows it is given.
    if (r.values.queue_length) ++*r.values.queue_length;
  });
}

void removal_done(Clock::Wall::time_point at) {
  update([&](Registry& r) {
    ++r.values.removals_done;
    r.values.last_removal = at;
  });
}

void removal_failed() {
  update([](Registry& r) { ++r.values.removals_failed; });
}

void queue_length(std::int64_t rows) {
  update([&](Registry& r) { r.values.queue_length = rows; });
}

void oldest_queued(std::optional<std::int64_t> created_at) {
  update([&](Registry& r) { r.values.oldest_queued = created_at; });
}

void removals_failing(std::uint64_t rows) {
  update([&](Registry& r) { r.values.removals_failing = rows; });
}

void bytes_removed(std::uint64_t bytes) {
  update([&](Registry& r) { r.values.bytes_removed += bytes; });
}

void queue_database_damaged(bool damaged) {
  update([&](Registry& r) { r.values.queue_database_damaged = damaged; });
}

void removals_held(bool held) {
  update([&](Registry& r) { r.values.removals_held = held; });
}

void removal_area_bytes(std::int64_t bytes) {
  update([&](Registry& r) { r.values.removal_area_bytes = bytes; });
}

void backup_area_available(bool available) {
  update([&](Registry& r) { r.values.backup_area_available = available; });
}

void file_systems(std::vector<FileSystemFigures> figures) {
  update([&](Registry& r) { r.values.file_systems = std::move(figures); });
}

void error_report_sent() {
  update([](Registry& r) { ++r.values.error_reports_sent; });
}

void stopped() {
  update([](Registry& r) { r.values.stopped = true; });
}

}  // namespace cairnvault::metrics
