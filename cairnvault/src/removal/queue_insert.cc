#include "removal/queue_insert.h"

#include <chrono>

#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal/node_tables.h"
#include "removal/queue_health.h"
#include "removal/removal_entries.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace db = cairnshared::storage;

QueuedRemoval answer_error(std::string text) {
  return {{cairnshared::failure<std::int32_t>(std::move(text))}, 0};
}

QueuedRemoval answer_queued(std::int64_t row) {
  metrics::removal_queued();
  return {{cairnshared::success<std::int32_t>(0)}, row};
}

}  // namespace

cairnshared::Result<std::int64_t> seconds_since_epoch(const Clock& clock) {
  if (clock.wall_now().time_since_epoch().count() < 0) return cairnshared::fail(texts::kClockBeforeEpoch);
  return clock.wall_seconds();
}

QueuedRemoval queue_removal(const std::string& database_path, const cairnshared::RsyncAccess& access,
                            std::int64_t created_at, const db::RowAddition& with_row) {
  auto database = open_queue(database_path);
  if (!database) {
    logs::main().error(texts::kLogQueueUnopenable, database.error().text);
    queue_health::note_error(database_path, database.error());
    return answer_error(database.error().text);
  }
  const db::EnqueueOutcome queued = db::enqueue_removal(std::move(*database), database_path, access.dir,
                                                        access.module, created_at, with_row);
  if (!queued.insert_error) {
    queue_health::note_success(database_path);
    return answer_queued(queued.id);
  }
  const cairnshared::Error& failure = *queued.insert_error;
  logs::main().error(texts::kLogQueueInsertFailed, failure.text);
  queue_health::note_error(database_path, failure);
  if (queued.outcome == db::Enqueued::queued) {
    logs::main().warn(texts::kLogQueuedAfterAll, queued.id);
    return answer_queued(queued.id);
  }
  if (queued.outcome == db::Enqueued::unknown) {
    logs::main().error(texts::kLogQueuedUnknown, access.module, access.dir, queued.settle_error->text);
    return answer_queued(queued.id);
  }
  if (queued.looked_into) logs::main().info(texts::kLogNotQueued);
  return answer_error(failure.text);
}

}  // namespace cairnvault
