/*
 * Keeps one flag, `damaged`, and speaks when a check's finding differs from it. The two note
 * functions read the flag without the mutex, so while no damage is known a success or an unrelated
 * error does not wait for a running check.
 */
#include "removal/queue_health.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "cairnshared/storage/db.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "reporting/error_reports.h"
#include "texts.h"

namespace cairnvault::queue_health {
namespace {

std::mutex checking;               // one check at a time, so that a damage is said once
std::atomic<bool> damaged{false};  // what the last check that ran found

}  // namespace

void check(const std::string& database_path) {
  // The mutex is not recursive: nothing called below may come back into check.
  std::lock_guard lock(checking);
  auto found = cairnshared::storage::find_damage(database_path);
  if (!found) return;
  const bool now_damaged = found->has_value();
  // When two threads report the same damage, the first sets the flag and logs; the second then
  // finds true equal to true and leaves.
  if (now_damaged == damaged.load()) return;
  damaged = now_damaged;
  metrics::queue_database_damaged(now_damaged);
  if (now_damaged) {
    logs::main().error(texts::kLogQueueDamaged, database_path, **found);
    error_reports::internal_error(texts::kQueueDamagedReport, database_path, **found);
  } else {
    logs::main().info(texts::kLogQueueHealthy, database_path);
  }
}

void note_error(const std::string& database_path, const cairnshared::Error& error) {
  if (!damaged && cairnshared::storage::is_damage(error)) check(database_path);
}

void note_success(const std::string& database_path) {
  if (damaged) check(database_path);
}

}  // namespace cairnvault::queue_health
