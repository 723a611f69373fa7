#include "removal/removal_worker.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "backup_area/removal_area.h"
#include "cairnshared/storage/db.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal/node_tables.h"
#include "removal/queue_health.h"
#include "removal/removal_entries.h"
#include "removal/removal_hold.h"
#include "requests/storage_queries.h"
#include "runtime/local_time.h"
#include "runtime/tasks.h"
#include "texts.h"

namespace cairnvault {

namespace {

namespace db = cairnshared::storage;
using cairnshared::sqlite::Connection;
using Item = db::RemoveBackupQueueItem;

// The oldest of the rows read whose grace period is over and that is not waiting after a failure, or nullptr.
const Item* next_due(const std::vector<Item>& items, const RemovalWork& work, const RemovalRetries& retries,
                     const Clock& clock) {
  const auto now = clock.steady_now();
  const std::int64_t wall = clock.wall_seconds();
  const auto found = std::find_if(items.begin(), items.end(), [&](const Item& item) {
    return item.created_at + work.grace.count() <= wall && retries.due(item.id, now);
  });
  return found == items.end() ? nullptr : &*found;
}

// The oldest queued row that may be taken now, read on `connection`; nullopt when there is none, or when
// the queue cannot be read (logged).
std::optional<Item> next_due_item(Connection& connection, const RemovalWork& work, RemovalRetries& retries,
                                  const Clock& clock) {
  const std::int64_t asked = retries.rows_to_read();
  auto items = db::oldest_in_queue(connection, asked);
  if (!items) {
    logs::main().error(texts::kLogQueueReadFailed, items.error().text);
    queue_health::note_error(work.database_path, items.error());
    return std::nullopt;
  }
  queue_health::note_success(work.database_path);
  if (std::ssize(*items) < asked) {
    // The whole queue was read: a failed row that someone else deleted fails no more.
    std::vector<std::int64_t> ids;
    for (const auto& item : *items) ids.push_back(item.id);
    retries.keep_only(ids);
  }
  const Item* due = next_due(*items, work, retries, clock);
  if (due == nullptr) return std::nullopt;
  return *due;
}

// While backup_dir is not the file system it was, nothing is removed and no row is dropped or counted as
// failed: every queued row waits for the disk, and shows as failing. Gives the queue's length then.
std::optional<std::int64_t> rows_waiting_for_the_area(Connection& connection, const std::string& backup_dir) {
  auto area = BackupArea::open(backup_dir);
  if (area || area.error().kind != cairnshared::ErrorKind::area_unavailable) return std::nullopt;
  return db::queue_length(connection).value_or(0);
}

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

// The pass itself, on a gentle thread (runtime/tasks.h). `all_failing` is set when the whole queue waits
// for the backup area.
std::optional<Connection> pass_on_this_thread(const RemovalWork& work, WorkerMemory& memory,
                                              const Clock& clock, std::optional<std::int64_t>& all_failing) {
  auto connection = open_queue(work.database_path);
  if (!connection) {
    logs::main().error(texts::kLogDatabaseUnopenable, connection.error().text);
    queue_health::note_error(work.database_path, connection.error());
    return std::nullopt;
  }
  refresh_queue_length(*connection);
  if (auto bytes = removal_entries::waiting_bytes(*connection)) metrics::removal_area_bytes(*bytes);
  all_failing = rows_waiting_for_the_area(*connection, work.backup_dir);
  if (all_failing) return std::move(*connection);
  auto held = removal_hold::held_since(*connection);
  if (!held) {
    logs::main().error(texts::kLogQueueReadFailed, held.error().text);
    queue_health::note_error(work.database_path, held.error());
    return std::move(*connection);
  }
  note_hold(memory, *held);
  if (*held) return std::move(*connection);
  auto item = next_due_item(*connection, work, memory.retries, clock);
  if (!item) return std::move(*connection);
  return remove_row(PassContext{work, memory.retries, clock}, std::move(*connection), *item);
}

// The backup of a waiting entry, opened to be measured.
cairnshared::Result<OpenedPath> open_waiting_backup(const RemovalWork& work, const std::string& entry) {
  auto area = BackupArea::open(work.backup_dir);
  if (!area) return std::unexpected(area.error());
  auto removals = RemovalArea::open(area->fd(), false);
  if (!removals) return std::unexpected(removals.error());
  auto opened = removals->open_entry(entry);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd backup(::openat(opened->get(), "backup", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!backup.valid()) return std::unexpected(cairnshared::os_error(errno));
  return OpenedPath{std::move(backup), utils::fs::path(work.backup_dir) / kRemovalAreaName / entry};
}

}  // namespace

awaitable<std::optional<Connection>> removal_pass(const RemovalWork& work, WorkerMemory& memory,
                                                  const Clock& clock) {
  std::optional<std::int64_t> all_failing;
  auto passed = co_await run_gently([&] {
    return cairnshared::Result<std::optional<Connection>>(
        pass_on_this_thread(work, memory, clock, all_failing));
  });
  metrics::removals_failing(all_failing ? static_cast<std::uint64_t>(*all_failing)
                                        : memory.retries.failing());
  if (!passed) {
    logs::main().error(texts::kLogDeleteFailed, passed.error().text);
    co_return std::nullopt;
  }
  co_return std::move(*passed);
}

awaitable<void> measure_one_entry(const RemovalWork& work) {
  auto found = co_await run_gently([&]() -> cairnshared::Result<std::optional<removal_entries::Unmeasured>> {
    auto connection = open_queue(work.database_path);
    if (!connection) return std::unexpected(connection.error());
    return removal_entries::unmeasured(*connection);
  });
  if (!found || !*found) co_return;
  const removal_entries::Unmeasured& waiting = **found;
  // A backup that is a link, or that cannot be opened, frees nothing worth telling.
  std::int64_t bytes = 0;
  if (auto backup = co_await run_gently([&] { return open_waiting_backup(work, waiting.entry); })) {
    auto counted = co_await utils::fs_count_size(*backup, true);
    bytes = counted.value_or(0);
  }
  (void)co_await run_gently([&]() -> cairnshared::Result<void> {
    auto connection = open_queue(work.database_path);
    if (!connection) return std::unexpected(connection.error());
    if (auto recorded = removal_entries::set_size(*connection, waiting.row_id, bytes); !recorded)
      return recorded;
    if (auto waiting_bytes = removal_entries::waiting_bytes(*connection))
      metrics::removal_area_bytes(*waiting_bytes);
    return {};
  });
}

awaitable<void> removal_worker(RemovalWork work, Timings timings) {
  WorkerMemory memory{RemovalRetries(timings.removal_retry_first, timings.removal_retry_longest),
                      std::nullopt};
  for (;;) {
    std::optional<Connection> left_open = co_await removal_pass(work, memory, *timings.clock);
    if (work.grace.count() > 0 && left_open) co_await measure_one_entry(work);
    co_await timings.clock->wait_for(timings.removal_pause);
  }
}

}  // namespace cairnvault
