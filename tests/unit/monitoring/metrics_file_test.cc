// The metrics file is readable by the collector whatever the daemon's umask, and the writer rewrites it every
// period of its clock (runtime/file_io.h replaces it whole).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitoring/metrics_file.h"
#include "runtime/tasks.h"
#include "unit/file_content.h"
#include "unit/manual_clock.h"
#include "unit/run_until.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

// Written readable by the collector, whatever the daemon's umask (UMask=0077 under systemd).
TEST(MetricsFile, IsReadableByEveryoneWhateverTheUmask) {
  const mode_t old = ::umask(077);
  TempDir dir;
  const fs::path path = dir / "cairnvault.prom";
  ManualClock clock;
  write_last_metrics_file(path, clock);
  ::umask(old);
  EXPECT_NE(file_content(path).find("\ncairnvault_up 0\n"), std::string::npos);
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(MetricsFileWriter, WritesAtOnceThenOnceEveryPeriodOfItsClockDatedByIt) {
  TempDir dir;
  const fs::path path = dir / "cairnvault.prom";
  auto written_at = [&](const std::string& seconds) {
    return file_content(path).find("\ncairnvault_metrics_written_timestamp_seconds " + seconds + "\n") !=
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
  EXPECT_TRUE(written_at("1797246000.000")) << file_content(path);

  clock.advance(std::chrono::seconds(59));
  io.poll();
  EXPECT_EQ(clock.waiting(), 1u) << "rewritten before its period";
  EXPECT_TRUE(written_at("1797246000.000")) << file_content(path);

  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until_wait(2));
  EXPECT_TRUE(written_at("1797246060.000")) << file_content(path);
}

}  // namespace
}  // namespace cairnvault
