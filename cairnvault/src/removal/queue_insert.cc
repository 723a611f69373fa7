/*
 * Turns an enqueue into a plain yes or no for the caller. queue_removal opens the ledger, gives
 * its connection to enqueue_removal, tells queue_health how it went and sorts the outcome: a row
 * id through queued_as, or an error answer through refused.
 */
#include "removal/queue_insert.h"

#include "logging/logging.h"
#include "removal/queue_health.h"
#include "removal/removal_ledger.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace db = cairnshared::storage;

QueuedRemoval refused(std::string text) {
  QueuedRemoval queued;
  queued.refusal = {cairnshared::failure<std::int32_t>(std::move(text))};
  return queued;
}

QueuedRemoval queued_as(std::int64_t row, std::optional<cairnshared::sqlite::Connection> connection = {}) {
  QueuedRemoval queued;
  queued.row = row;
  queued.connection = std::move(connection);
  return queued;
}

}  // namespace

cairnshared::Result<std::int64_t> seconds_since_epoch(const Clock& clock) {
  // Tests the clock's own count, since half a second before the epoch could pass for 0 once cut to
  // whole seconds.
  if (clock.wall_now().time_since_epoch().count() < 0) return cairnshared::fail(texts::kClockBeforeEpoch);
  return clock.wall_seconds();
}

QueuedRemoval queue_removal(const std::string& database_path, const Clock& clock,
                            const cairnshared::RsyncAccess& access, std::int64_t created_at,
                            const db::RowAddition& with_row) {
  auto database = ledger::open(database_path, clock);
  if (!database) {
    logs::main().error(texts::kLogQueueUnopenable, database.error().text);
    queue_health::note_error(database_path, database.error());
    return refused(database.error().text);
  }
  // The connection is given away here; on success it comes back in `queued.connection`.
  db::EnqueueOutcome queued = db::enqueue_removal(std::move(*database), database_path, access.dir,
                                                  access.module, created_at, with_row);
  if (!queued.insert_error) {
    queue_health::note_success(database_path);
    return queued_as(queued.id, std::move(queued.connection));
  }
  const cairnshared::Error& failure = *queued.insert_error;
  logs::main().error(texts::kLogQueueInsertFailed, failure.text);
  queue_health::note_error(database_path, failure);
  // The insert reported an error, yet the row is in the queue: answering with that error would
  // deny a removal that is queued. No connection goes with this row.
  if (queued.outcome == db::Enqueued::queued) {
    logs::main().warn(texts::kLogQueuedAfterAll, queued.id);
    return queued_as(queued.id);
  }
  // Both cases below are refused with the insert's error; settle_error is read only for `unknown`.
  if (queued.outcome == db::Enqueued::unknown) {
    logs::main().error(texts::kLogQueuedUnknown, access.module, access.dir, queued.settle_error->text);
  } else if (queued.looked_into) {
    logs::main().info(texts::kLogNotQueued);
  }
  return refused(failure.text);
}

}  // namespace cairnvault
