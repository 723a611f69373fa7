// The queue database's integrity watch: damage said once when it is found, at start-up or by the first error
// that shows it, shown in the metrics until a check finds the file healthy again.
#include "removal/queue_health.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cairnshared/storage/db.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "unit/log_capture.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;
namespace db = cairnshared::storage;

// A queue with a row, its header page then overwritten: "file is not a database".
void make_damaged(const std::string& path) {
  {
    auto connection = db::get_database(path);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(db::insert_to_queue(*connection, "d", "m", 1));
  }
  std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << std::string(100, 'x');
}

bool shown_damaged() {
  return metrics::snapshot().queue_database_damaged;
}

TEST(QueueHealth, DamageIsSaidOncePerTimeItIsFound) {
  TempDir dir;
  const std::string path = dir.str() + "/db.sqlite3";
  LogCapture capture({&logs::main()});
  const std::string damaged =
      "cairnvault|error|Queue database " + path +
      " is damaged: file is not a database! Removals may be refused or left undone "
      "until it is replaced: stop cairnvault, move " +
      path +
      " and its -wal and -shm files aside (or restore all three from a backup), and "
      "start cairnvault again, which begins an empty queue; see QUEUE DATABASE DAMAGE "
      "in cairnvault(8)";
  const std::string healthy = "cairnvault|info|Queue database " + path + " passed its integrity check again";
  const cairnshared::Error malformed{cairnshared::ErrorKind::other, "database disk image is malformed",
                                     SQLITE_CORRUPT};
  const cairnshared::Error locked{cairnshared::ErrorKind::other, "database is locked", SQLITE_BUSY};

  // No file yet, and a healthy one: nothing to say.
  queue_health::check(path);
  { ASSERT_TRUE(db::get_database(path)); }
  queue_health::check(path);
  queue_health::note_error(path, malformed);  // checked: the file is fine
  EXPECT_EQ(capture.lines(), std::vector<std::string>{});
  EXPECT_FALSE(shown_damaged());

  // Damaged while the daemon runs: the first error that shows it has it said, once.
  fs::remove(path);
  make_damaged(path);
  queue_health::note_error(path, locked);
  EXPECT_FALSE(shown_damaged()) << "an error that does not say damage runs no check";
  for (int pass = 0; pass < 3; ++pass) {
    queue_health::note_error(path, malformed);
    queue_health::note_success(path);  // a check again, which finds the same damage
    queue_health::check(path);
  }
  EXPECT_EQ(capture.lines(), std::vector<std::string>{damaged});
  EXPECT_TRUE(shown_damaged());

  // Replaced: the next success notices, and a new damage is said again.
  fs::remove(path);
  queue_health::note_success(path);
  EXPECT_FALSE(shown_damaged());
  make_damaged(path);
  queue_health::check(path);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{damaged, healthy, damaged}));
  EXPECT_TRUE(shown_damaged());
}

}  // namespace
}  // namespace cairnvault
