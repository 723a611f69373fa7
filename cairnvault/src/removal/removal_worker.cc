#include "removal/removal_worker.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "backup_area/backup_area.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal/queue_figures.h"
#include "removal/queue_health.h"
#include "removal/removal_freeing.h"
#include "removal/removal_recovery.h"
#include "removal/removal_state.h"
#include "runtime/local_time.h"
#include "runtime/tasks.h"
#include "texts.h"

namespace cairnvault {

namespace {

using ledger::Connection;
using ledger::Removal;

// The operator's hold as this pass found it: said once when it comes and once when it goes (also the
// first pass after a start that finds it on), and shown in the metrics and the status line.
void note_hold(WorkerMemory& memory, const std::optional<std::int64_t>& since) {
  const bool held = since.has_value();
  const bool changed = memory.held.value_or(false) != held;
  memory.held = held;
  if (!changed) return;
  metrics::removals_held(held);
  if (held) {
    logs::main().warn(texts::kLogRemovalsHeld, local_time_text(*since));
  } else {
    logs::main().info(texts::kLogRemovalsReleased);
  }
}

// What steps cut short left while the backup area was away, settled before anything else; nothing is
// being accepted meanwhile.
void settle_after_absence(const RemovalWork& work, const BackupArea& area, const Clock& clock) {
  const std::unique_lock no_acceptance(acceptance_gate());
  auto settled = settle_removals(area, work.queue, clock, true);
  if (!settled) logs::main().error(texts::kLogQueueReadFailed, settled.error().text);
}

// The oldest removal the worker may take now, read on `connection`; nullopt when there is none, or when
// the queue cannot be read (logged).
std::optional<Removal> next_to_take(Connection& connection, const RemovalWork& work, WorkerMemory& memory,
                                    const QueueSituation& situation, const Clock& clock) {
  const std::int64_t asked = memory.retries.rows_to_read();
  auto read = ledger::oldest(connection, asked);
  if (!read) {
    logs::main().error(texts::kLogQueueReadFailed, read.error().text);
    queue_health::note_error(work.queue.database, read.error());
    return std::nullopt;
  }
  queue_health::note_success(work.queue.database);
  if (std::ssize(*read) < asked) {
    // The whole queue was read: a failed removal that someone else ended fails no more.
    std::vector<std::int64_t> ids;
    for (const Removal& removal : *read) ids.push_back(removal.id);
    memory.retries.keep_only(ids);
  }
  const auto now = clock.steady_now();
  const auto found = std::find_if(read->begin(), read->end(), [&](const Removal& removal) {
    return worker_may_take(state_of(removal, situation)) && memory.retries.due(removal.id, now);
  });
  if (found == read->end()) return std::nullopt;
  return std::move(*found);
}

// The pass itself, on a gentle thread (runtime/tasks.h).
std::optional<Connection> pass_on_this_thread(const RemovalWork& work, WorkerMemory& memory,
                                              const Clock& clock) {
  // Not the disk it was: nothing is read or touched there until it is back (the watch says so).
  auto area = BackupArea::open(*work.guard);
  const bool unavailable = !area && area.error().kind == cairnshared::ErrorKind::area_unavailable;
  const bool was_available = std::exchange(memory.area_available, !unavailable);
  if (unavailable) {
    // The queue's figures still tell what waits; a database that is not there (on the disk that is away)
    // is not made.
    if (auto existing = ledger::open(work.queue.database, clock, true)) refresh_queue_figures(*existing);
    return std::nullopt;
  }
  if (area && !was_available) settle_after_absence(work, *area, clock);

  auto connection = ledger::open(work.queue.database, clock);
  if (!connection) {
    logs::main().error(texts::kLogDatabaseUnopenable, connection.error().text);
    queue_health::note_error(work.queue.database, connection.error());
    return std::nullopt;
  }
  refresh_queue_figures(*connection);
  auto held = ledger::held_since(*connection);
  auto node = held ? ledger::node_seconds(*connection, clock) : std::unexpected(held.error());
  if (!node) {
    logs::main().error(texts::kLogQueueReadFailed, node.error().text);
    queue_health::note_error(work.queue.database, node.error());
    return std::move(*connection);
  }
  note_hold(memory, *held);
  if (*held) return std::move(*connection);
  // What a reboot may lose of the grace periods under way is at most a minute.
  if (work.grace.count() > 0) (void)ledger::keep_node_clock(*connection, clock);
  const QueueSituation situation{.held = false, .grace = work.grace, .node_seconds = *node};
  auto removal = next_to_take(*connection, work, memory, situation, clock);
  if (!removal) return std::move(*connection);

  const PassContext pass{work.queue.database, work.guard->backup_dir(), memory.retries, clock,
                         work.grace.count() > 0};
  return take_removal(pass, std::move(*connection), area, *removal);
}

}  // namespace

awaitable<std::optional<Connection>> removal_pass(const RemovalWork& work, WorkerMemory& memory,
                                                  const Clock& clock) {
  auto passed = co_await run_gently([&] {
    return cairnshared::Result<std::optional<Connection>>(pass_on_this_thread(work, memory, clock));
  });
  if (!passed) {
    logs::main().error(texts::kLogDeleteFailed, passed.error().text);
    co_return std::nullopt;
  }
  co_return std::move(*passed);
}

awaitable<void> removal_worker(RemovalWork work, Timings timings) {
  WorkerMemory memory{RemovalRetries(timings.removal_retry_first, timings.removal_retry_longest),
                      std::nullopt, true};
  for (;;) {
    std::optional<Connection> left_open = co_await removal_pass(work, memory, *timings.clock);
    co_await timings.clock->wait_for(timings.removal_pause);
  }
}

}  // namespace cairnvault
