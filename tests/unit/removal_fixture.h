// What the removal tests share: a backup area with a backup and an outside directory, the queue's rows, and
// the lines logged.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backup_area/disk_guard.h"
#include "cairnshared/storage/db.h"
#include "logging/logging.h"
#include "removal/removal_ledger.h"
#include "removal/removal_request.h"
#include "runtime/tasks.h"
#include "unit/log_capture.h"
#include "unit/manual_clock.h"
#include "unit/run_task.h"
#include "unit/temp_dir.h"

namespace cairnvault {

namespace fs = std::filesystem;
namespace db = cairnshared::storage;
using cairnshared::sqlite::Connection;
using Reply = cairnshared::storage_server::RemoveBackup;

struct Row {
  std::int64_t id;
  std::string path;
  std::string module;
  std::int64_t created_at;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{" << row.id << ", " << row.path << ", " << row.module << ", " << row.created_at << "}";
}

class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    backup_dir_ = root_ / "backup";
    outside_ = root_ / "outside";
    fs::create_directories(backup_dir_ / "m1" / "d1" / "nested");
    fs::create_directories(outside_ / "kept");
    write(outside_ / "kept" / "data", "outside");
    database_ = (root_ / "db.sqlite3").string();
    config_.backup_dir = backup_dir_.string();
    config_.database_path = database_;
    config_.state_dir = (root_ / "state").string();
    guard_ = std::make_shared<DiskGuard>(config_);
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  std::vector<Row> rows() const {
    std::vector<Row> all;
    auto connection = Connection::open(database_);
    EXPECT_TRUE(connection);
    // The worker's pass runs on another thread and may hold the database a moment (its checkpoint).
    EXPECT_TRUE(connection->execute("PRAGMA busy_timeout = 10000"));
    auto select =
        connection->prepare("SELECT id, path, module, created_at FROM backup_remove_queue ORDER BY id");
    if (!select) return all;  // no table yet
    while (select->step().value_or(false)) {
      all.push_back({*select->column_int64(0), *select->column_text(1), *select->column_text(2),
                     *select->column_int64(3)});
    }
    return all;
  }

  void queue(const std::string& module, const std::string& path, std::int64_t created_at = 1) {
    // As an older version queued it: the row alone, its backup at its path.
    auto connection = db::get_database(database_);
    ASSERT_TRUE(connection) << connection.error().text;
    ASSERT_EQ(db::insert_to_queue(*connection, path, module, created_at), 1);
  }

  Reply remove_backup(const std::string& module, const std::string& dir) {
    return handle_remove_backup({config_, clock_, *guard_}, {{module, dir}});
  }

  // What the ledger knows of the row.
  ledger::Removal removal(std::int64_t id) {
    auto connection = ledger::open(database_, clock_);
    EXPECT_TRUE(connection) << connection.error().text;
    auto found = ledger::read(*connection, id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : ledger::Removal{};
  }

  // The hidden names that removed backups wait under in `directory`.
  static std::vector<std::string> waiting_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".cairnvault-removed-")) names.push_back(name);
    }
    return names;
  }

  // The lines logged since the last call.
  std::vector<std::string> new_logs() {
    auto lines = capture_.lines();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen_), lines.end());
    seen_ = lines.size();
    return fresh;
  }

  TempDir temp_;
  fs::path root_, backup_dir_, outside_;
  std::string database_;
  cairnshared::Config config_;
  std::shared_ptr<DiskGuard> guard_;
  ManualClock clock_;  // the removals' rows are dated on it
  LogCapture capture_{{&logs::main()}};
  std::size_t seen_ = 0;
};

const Reply kAccepted{cairnshared::success<std::int32_t>(0)};
inline Reply refused(const std::string& text) {
  return Reply{cairnshared::failure<std::int32_t>(text)};
}

}  // namespace cairnvault
