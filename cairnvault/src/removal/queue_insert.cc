/*
 * Turns an insert attempt into the reply for the server. It opens the database, takes the time,
 * enqueues, then maps the outcome to success or error, telling the integrity watch about database
 * results on the way. A success given here also counts the removal in the metrics, since both go
 * through one helper.
 */
#include "removal/queue_insert.h"

#include <chrono>

#include "cairnshared/storage/db.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal/queue_health.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace db = cairnshared::storage;
using Reply = cairnshared::storage_server::RemoveBackup;

Reply answer_error(std::string text) {
  return Reply{cairnshared::failure<std::int32_t>(std::move(text))};
}

Reply answer_queued() {
  metrics::removal_queued();
  return Reply{cairnshared::success<std::int32_t>(0)};
}

cairnshared::Result<std::int64_t> seconds_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return cairnshared::fail(texts::kClockBeforeEpoch);
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

}  // namespace

Reply queue_removal(const std::string& database_path, cairnshared::RsyncAccess access) {
  auto database = db::get_database(database_path);
  if (!database) {
    logs::main().error(texts::kLogQueueUnopenable, database.error().text);
    queue_health::note_error(database_path, database.error());
    return answer_error(database.error().text);
  }
  auto now = seconds_since_epoch();
  if (!now) {
    logs::main().error(texts::kLogNoTimestamp, now.error().text);
    return answer_error(now.error().text);
  }
  // The connection is handed over for good; the path goes along with it, and the later health
  // calls work from the path alone.
  const db::EnqueueOutcome queued =
      db::enqueue_removal(std::move(*database), database_path, access.dir, access.module, *now);
  if (!queued.insert_error) {
    queue_health::note_success(database_path);
    return answer_queued();
  }
  // An insert error alone does not decide the answer: the outcome below tells whether the row is
  // there in spite of it.
  const cairnshared::Error& failure = *queued.insert_error;
  logs::main().error(texts::kLogQueueInsertFailed, failure.text);
  queue_health::note_error(database_path, failure);
  if (queued.outcome == db::Enqueued::queued) {
    logs::main().warn(texts::kLogQueuedAfterAll, queued.id);
    return answer_queued();
  }
  // Counted as queued although the row may be absent, so the metric can run one ahead here.
  if (queued.outcome == db::Enqueued::unknown) {
    logs::main().error(texts::kLogQueuedUnknown, access.module, access.dir, queued.settle_error->text);
    return answer_queued();
  }
  if (queued.looked_into) logs::main().info(texts::kLogNotQueued);
  return answer_error(failure.text);
}

}  // namespace cairnvault
