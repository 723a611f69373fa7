// Queueing an accepted RemoveBackup: the answer for each way the queue database can fail, and what is logged.
#include "removal/queue_insert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cairnshared/storage/db.h"
#include "logging/logging.h"
#include "removal/removal_ledger.h"
#include "unit/cairnshared/faulty_vfs.h"
#include "unit/log_capture.h"
#include "unit/manual_clock.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace db = cairnshared::storage;
using Reply = cairnshared::storage_server::RemoveBackup;

// What queue_removal gave: a row, or its refusal.
std::optional<Reply> refused(const std::string& text) {
  return Reply{cairnshared::failure<std::int32_t>(text)};
}
const std::optional<Reply> kQueued;

std::optional<Reply> outcome(const QueuedRemoval& queued) {
  if (queued.row != 0) return std::nullopt;
  return queued.refusal;
}

TEST(QueueRemoval, EveryOutcomeIsAnsweredAsItIsAndSaidInTheLog) {
  struct Case {
    std::string name;
    Faults faults;
    bool worker_connection;      // another connection open, as the removal worker's between passes
    std::optional<Reply> reply;  // none: queued
    std::vector<std::string> lines;
  };
  const std::string insert_failed = "cairnvault|error|Unable get insert to queue! error = ";
  const Case cases[] = {
      {"nothing fails", {}, true, kQueued, {}},
      {"the commit's sync fails: made undone",
       {.failing_commit_syncs = 1},
       true,
       refused("disk I/O error"),
       {insert_failed + "disk I/O error",
        "cairnvault|info|RemoveBackup: made sure that the failed insert left no row in the queue; answered "
        "Error"}},
      {"the commit's sync fails and the reopen recovers the row",
       {.failing_commit_syncs = 1, .failing_log_deletions = 1},
       false,
       kQueued,
       {insert_failed + "disk I/O error",
        "cairnvault|warning|RemoveBackup: the queue holds the removal after all (row 1); answered Success"}},
      // A row that comes back later is one whose backup was never moved aside: the next start drops it.
      {"every sync fails: nobody can tell",
       {.failing_commit_syncs = 100},
       true,
       refused("disk I/O error"),
       {insert_failed + "disk I/O error",
        "cairnvault|error|RemoveBackup: unable to tell whether the removal of m/d is queued! error = disk "
        "I/O error; answered Error, and the backup stays: a row that comes back is dropped at the next "
        "start"}},
      {"the disk is full",
       {.disk_full = true},
       true,
       refused("database or disk is full"),
       {insert_failed + "database or disk is full"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.str() + "/db.sqlite3";
    FaultyVfs vfs;
    LogCapture capture({&logs::main()});
    // The removal worker's first pass has made the queue.
    ManualClock clock;
    std::optional<cairnshared::sqlite::Connection> worker = std::move(*ledger::open(path, clock));
    // An empty log, so that the insert's commit makes it longer (the node's opens leave it as it is).
    ASSERT_TRUE(worker->execute("PRAGMA wal_checkpoint(TRUNCATE);"));
    if (!c.worker_connection) worker.reset();

    vfs.arm(c.faults);
    EXPECT_EQ(outcome(queue_removal(path, clock, {"m", "d"}, 1, {})), c.reply);
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

TEST(QueueRemoval, ADatabaseThatCannotBeOpenedIsTheAnswer) {
  TempDir dir;
  LogCapture capture({&logs::main()});
  ManualClock clock;
  EXPECT_EQ(outcome(queue_removal(dir.str() + "/missing/db.sqlite3", clock, {"m", "d"}, 1, {})),
            refused("Open SQLite error: unable to open database file"));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"cairnvault|error|Unable get database for remove queue! "
                                     "error = Open SQLite error: unable to open database file"});
}

TEST(QueueRemoval, ItsTimeIsTheClocksInWholeSecondsAndNoneBeforeTheEpoch) {
  ManualClock clock;
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(seconds_since_epoch(clock), 1797246001);
  const auto before = seconds_since_epoch(ManualClock(Clock::Wall::time_point(-std::chrono::seconds(1))));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text, "the system clock stands before the Unix epoch");
}

}  // namespace
}  // namespace cairnvault
