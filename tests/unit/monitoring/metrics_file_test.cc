// The metrics file is replaced whole, readable by the collector whatever the daemon's umask, and a failed
// write leaves neither a part of a file nor the temporary one behind; the writer rewrites it every period of
// its clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitoring/metrics_file.h"
#include "runtime/tasks.h"
#include "unit/manual_clock.h"
#include "unit/run_until.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

std::string content(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The daemon runs with UMask=0077 under systemd.
class StrictUmask : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(077); }
  void TearDown() override { ::umask(old_); }
  TempDir dir_;
  mode_t old_ = 0;
};

TEST_F(StrictUmask, ReplacesTheFileWholeAndLeavesItReadableByEveryone) {
  const fs::path path = dir_ / "cairnvault.prom";
  std::ofstream(path) << "old contents, longer than the new ones\n";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(replace_file(path, "a 1\n"));
  EXPECT_EQ(content(path), "a 1\n");
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(StrictUmask, FailuresAreTheSystemsAndLeaveNothingBehind) {
  struct Case {
    fs::path path;
    std::string error;
  };
  fs::create_directory(dir_ / "a-directory");
  const Case cases[] = {
      {dir_ / "missing" / "cairnvault.prom", "No such file or directory (os error 2)"},
      // The rename cannot put a file in a directory's place.
      {dir_ / "a-directory", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto written = replace_file(c.path, "a 1\n");
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error().text, c.error) << c.path;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST(MetricsFileWriter, WritesAtOnceThenOnceEveryPeriodOfItsClockDatedByIt) {
  TempDir dir;
  const fs::path path = dir / "cairnvault.prom";
  auto written_at = [&](const std::string& seconds) {
    return content(path).find("\ncairnvault_metrics_written_timestamp_seconds " + seconds + "\n") !=
           std::string::npos;
  };
  asio::io_context io;
  ManualClock clock;
  // Until the writer has begun its `waits`th wait: the writing before it is done, and the pool thread that
  // wrote has let go of what it held of `io` (which may then go).
  auto run_until_wait = [&](std::size_t waits) {
    const bool waiting = run_until(io, [&] { return clock.waits_begun() == waits; });
    blocking_pool().wait_idle();
    return waiting;
  };
  spawn(io, metrics_file_writer(path, std::chrono::seconds(60), clock));
  ASSERT_TRUE(run_until_wait(1));
  EXPECT_TRUE(written_at("1797246000.000")) << content(path);

  clock.advance(std::chrono::seconds(59));
  io.poll();
  EXPECT_EQ(clock.waiting(), 1u) << "rewritten before its period";
  EXPECT_TRUE(written_at("1797246000.000")) << content(path);

  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until_wait(2));
  EXPECT_TRUE(written_at("1797246060.000")) << content(path);
}

}  // namespace
}  // namespace cairnvault
