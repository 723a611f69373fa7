// The storage requests around the queries: the replies and log lines of BackupSize, ListBackup and
// StorageInfo on a real tree, with find run for real behind a stand-in that marks it started.
#include "requests/storage_requests.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cairnshared/storage/config.h"
#include "logging/logging.h"
#include "runtime/tasks.h"
#include "unit/guarded.h"
#include "unit/log_capture.h"
#include "unit/run_task.h"
#include "unit/storage_support.h"
#include "unit/temp_dir.h"

namespace cairnvault::utils {
namespace {

using cairnshared::DiskSpace;
using cairnshared::FileTypes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The request handling around the queries. backup/ holds m1/d7/ with a (10 bytes) and one 7-byte file
// under two names; backup/m1/out links to outside/. The "find" on PATH leaves a mark and runs the real one.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "backup/m1/d7");
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "bin");
    write_file(dir / "backup/m1/d7/a", std::string(10, 'a'));
    write_file(dir / "backup/m1/d7/pair1", std::string(7, 'p'));
    fs::create_hard_link(dir / "backup/m1/d7/pair1", dir / "backup/m1/d7/pair2");
    write_file(dir / "outside/big", std::string(1000, 'o'));
    fs::create_directory_symlink(dir / "outside", dir / "backup/m1/out");
    write_file(dir / "bin/find",
               fmt::format("#!/bin/sh\n: > '{}'\nexec /usr/bin/find \"$@\"\n", marker().native()));
    fs::permissions(dir / "bin/find", fs::perms::owner_all);
  }
  fs::path marker() const { return dir / "find-started"; }

  TempDir dir;
  std::shared_ptr<DiskGuard> guard = unguarded((dir.path() / "backup").native());
  const DiskGuard& config = *guard;
  AsyncSemaphore children{1};
};

TEST_F(Requests, BackupSize) {
  using cairnshared::failure;
  using cairnshared::success;
  const std::string outside = "Directory is not in the backup dir!";
  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    std::string module, backup;
    bool skip_hardlinks;
    cairnshared::ValueResult<std::int64_t> reply;
    std::vector<std::string> log;  // of the root target
    bool find_started;
  };
  // The whole backup is 10 + 7 + 7 = 24 bytes; skipping hard links drops both names of the pair
  // and leaves 10. A place outside the backups is refused without a log line, while a missing one
  // is logged. Neither starts find.
  const Case cases[] = {
      {"m1", "d7", false, success<std::int64_t>(24), {}, true},
      {"m1", "d7", true, success<std::int64_t>(10), {}, true},
      {"", "", false, success<std::int64_t>(24), {}, true},
      {"m1",
       "missing",
       false,
       failure<std::int64_t>(missing),
       {"cairnvault|error|Unable to count backup! error = " + missing},
       false},
      {"m1", "../../outside", false, failure<std::int64_t>(outside), {}, false},
      {"m1", (dir / "outside").native(), false, failure<std::int64_t>(outside), {}, false},
      {"m1", "out", false, failure<std::int64_t>(outside), {}, false},
  };
  PathOverride path(dir / "bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " | " + c.backup);
    // A marker left by the row before would pass for a find started by this one.
    fs::remove(marker());
    // Only the main target is captured, so the status line that the utils target gets from find
    // does not show here.
    LogCapture log({&logs::main()});
    auto reply = run_task(handle_backup_size(config, children, {{c.module, c.backup}, c.skip_hardlinks}));
    EXPECT_EQ(reply.result, c.reply);
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(fs::exists(marker()), c.find_started);
  }
}

TEST_F(Requests, ListBackup) {
  using Listing = std::vector<FileTypes>;
  using cairnshared::failure;
  using cairnshared::success;
  const std::string outside = "Directory is not in the backup dir!";
  const std::string missing = "No such file or directory (os error 2)";
  const std::string not_inside = "Directory is not inside the base one!";
  struct Case {
    std::string module, backup, path;
    cairnshared::ValueResult<Listing> reply;
    std::vector<std::string> log;
  };
  // Module and backup are checked first, and a refusal there is not logged. The path is then
  // resolved beneath them, and a failure at that step is. So out as a backup and out as a path
  // give different errors, and just the second leaves a line. Naming d7 as the backup lists "a",
  // naming it as the path lists "/a".
  const Case cases[] = {
      {"m1", "", "", success(Listing{D("d7"), D("out")}), {}},
      {"m1", "d7", "", success(Listing{F("a"), F("pair1"), F("pair2")}), {}},
      {"m1", "", "d7", success(Listing{F("/a"), F("/pair1"), F("/pair2")}), {}},
      {"m1", "/etc", "", failure<Listing>(outside), {}},
      {"..", "", "", failure<Listing>(outside), {}},
      {"m1", "out", "", failure<Listing>(outside), {}},
      {"m1",
       "d7",
       "/",
       failure<Listing>(not_inside),
       {"cairnvault|error|Unable to list backup! error = " + not_inside}},
      {"m1",
       "",
       "out",
       failure<Listing>(not_inside),
       {"cairnvault|error|Unable to list backup! error = " + not_inside}},
      {"m1",
       "missing",
       "",
       failure<Listing>(missing),
       {"cairnvault|error|Unable to list backup! error = " + missing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " | " + c.backup + " | " + c.path);
    LogCapture log({&logs::main()});
    auto reply = handle_list_backup(config, {{c.module, c.backup}, c.path});
    // Index 1 is a successful reply. Its entries have no fixed order, so they are compared apart;
    // failures are compared whole.
    if (c.reply.index() == 1) {
      ASSERT_EQ(reply.result.index(), 1u);
      EXPECT_THAT(std::get<1>(reply.result), UnorderedElementsAreArray(std::get<1>(c.reply)));
    } else {
      EXPECT_EQ(reply.result, c.reply);
    }
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST_F(Requests, StorageInfo) {
  LogCapture log({&logs::main()});
  auto reply = run_task(handle_storage_info(config, children));
  ASSERT_EQ(reply.result.index(), 1u);
  EXPECT_TRUE(std::get<1>(reply.result).avail.has_value());
  EXPECT_THAT(log.lines(), IsEmpty());

  const auto not_utf8 = unguarded((dir / "\xFF").string());
  fs::create_directories(not_utf8->backup_dir());
  reply = run_task(handle_storage_info(*not_utf8, children));
  EXPECT_EQ(reply.result, cairnshared::failure<DiskSpace>("Unable to convert path buf to str"));
  EXPECT_THAT(
      log.lines(),
      ElementsAre("cairnvault|error|Unable to get disk info! error = Unable to convert path buf to str"));
}

TEST_F(Requests, BackupSizeOpensNothingAndStartsNoFindBeforeItsTurn) {
  PathOverride path(dir / "bin");
  // The test drives this loop itself and so decides how far the request gets.
  asio::io_context io;
  // The test takes the only unit, so the request has to wait.
  auto turn = run_task(children.acquire(1));
  std::optional<cairnshared::ValueResult<std::int64_t>> result;
  spawn(io, [&]() -> awaitable<void> {
    cairnshared::server_storage::BackupSize request{{"m1", "d7"}, false};
    auto handling = handle_backup_size(config, children, std::move(request));
    auto reply = co_await std::move(handling);
    result = reply.result;
  });
  // This runs what is ready without blocking, which brings the request to its wait for the unit.
  io.poll();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(children.waiting(), 1u);
  // The waiting request can now go on, and the run below lasts until it has replied.
  turn.release();
  io.run();
  EXPECT_EQ(result, cairnshared::success<std::int64_t>(24));
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(Requests, AListingRefusedMoreRoomIsDroppedWithoutALogLine) {
  // Of 1000 units others hold 999 and this reply holds 1, so nothing is left for it to grow by.
  AsyncSemaphore budget(1000);
  auto others = run_task(budget.acquire(999));
  auto permit = run_task(budget.acquire(1));
  ReplyGrowth growth(permit);
  LogCapture log({&logs::main()});
  // The three entries are far below 1024, so the refused request for room is the one made at the
  // end of the listing. The reply is not looked at, since a refusal is told through `growth`.
  handle_list_backup(config, {{"m1", "d7"}, ""}, &growth);
  EXPECT_TRUE(growth.refused());
  EXPECT_THAT(log.lines(), IsEmpty());
  // The refused growth leaves the permit as it was.
  EXPECT_EQ(permit.units(), 1u);
}

}  // namespace
}  // namespace cairnvault::utils
