// The day's log file: a new file after midnight, the old one closed, and a directory that cannot be used.
#include "logging/dated_file_sink.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "logging/log_format.h"
#include "unit/logging/logging_support.h"
#include "unit/manual_clock.h"
#include "unit/temp_dir.h"

namespace cairnvault::logs {
namespace {

// How many of this process's descriptors are open on `path`.
int descriptors_on(const std::filesystem::path& path) {
  int count = 0;
  // Each entry is a symlink to what one descriptor has open. The error_code form returns an empty
  // path when a link cannot be read, so such an entry just does not match.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++count;
  }
  return count;
}

TEST(DatedFile, MidnightOpensTheNextDaysFileAndClosesTheOld) {
  TempDir dir;
  ManualClock clock(local_time(2024, 3, 7, 23, 59, 59));
  auto sink = std::make_shared<DatedFileSink>(dir.path(), "storaged", clock);
  spdlog::logger logger("cairnvault", sink);
  logger.set_formatter(line_formatter());

  logger.info("before midnight");
  const auto first = dir / "storaged.2024-03-07.log";
  EXPECT_EQ(sink->file_for(clock.wall_now()), first);
  EXPECT_EQ(descriptors_on(first), 1);

  clock.advance(std::chrono::seconds(2));
  ASSERT_EQ(clock.wall_now(), local_time(2024, 3, 8, 0, 0, 1));
  logger.warn("after midnight");
  logger.info("later");
  const auto second = dir / "storaged.2024-03-08.log";
  EXPECT_EQ(descriptors_on(first), 0);
  EXPECT_EQ(descriptors_on(second), 1);

  const std::string before = read(first), after = read(second);
  EXPECT_TRUE(before.ends_with("[cairnvault][INFO] before midnight\n")) << before;
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 1);
  EXPECT_NE(after.find("[cairnvault][WARN] after midnight\n"), std::string::npos) << after;
  EXPECT_TRUE(after.ends_with("[cairnvault][INFO] later\n")) << after;
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);
}

TEST(DatedFile, AppendsToAnExistingFile) {
  TempDir dir;
  const ManualClock clock(local_time(2024, 3, 7, 12, 0, 0));
  std::ofstream(dir / "cv.2024-03-07.log") << "old line\n";
  auto sink = std::make_shared<DatedFileSink>(dir.path(), "cv", clock);
  spdlog::logger logger("cairnvault", sink);
  logger.set_formatter(line_formatter());
  logger.info("new line");
  const std::string text = read(dir / "cv.2024-03-07.log");
  EXPECT_TRUE(text.starts_with("old line\n[")) << text;
  EXPECT_TRUE(text.ends_with("] new line\n")) << text;
}

TEST(DatedFile, FailedWriteIsReportedAndTheNextRecordTriesAgain) {
  TempDir dir;
  const auto logs = dir / "logs";
  std::ofstream(logs) << "a regular file where the directory should be\n";
  const ManualClock clock(local_time(2024, 3, 7, 12, 0, 0));
  auto sink = std::make_shared<DatedFileSink>(logs, "cv", clock);
  spdlog::logger logger("cairnvault", sink);
  logger.set_formatter(line_formatter());

  testing::internal::CaptureStderr();
  logger.error("lost");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Error performing logging.\n")) << err;
  EXPECT_NE(err.find("[cairnvault][ERROR] lost"), std::string::npos) << err;
  EXPECT_NE(err.find("Not a directory (os error 20)"), std::string::npos) << err;

  std::filesystem::remove(logs);
  std::filesystem::create_directory(logs);
  testing::internal::CaptureStderr();
  logger.info("kept");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(read(logs / "cv.2024-03-07.log").ends_with("[cairnvault][INFO] kept\n"));
}

TEST(DatedFile, AFileRemovedWhileOpenIsMadeAgainOrItsFailureReported) {
  TempDir dir;
  const auto logs = dir / "logs";
  std::filesystem::create_directory(logs);
  const ManualClock clock(local_time(2024, 3, 7, 12, 0, 0));
  const auto file = logs / "cv.2024-03-07.log";
  auto sink = std::make_shared<DatedFileSink>(logs, "cv", clock);
  spdlog::logger logger("cairnvault", sink);
  logger.set_formatter(line_formatter());
  logger.info("first");

  std::filesystem::remove(file);
  logger.info("second");
  EXPECT_TRUE(read(file).ends_with("[cairnvault][INFO] second\n")) << read(file);

  std::filesystem::remove_all(logs);
  testing::internal::CaptureStderr();
  logger.info("third");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Error performing logging.\n")) << err;
  EXPECT_NE(err.find("[cairnvault][INFO] third"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory (os error 2)"), std::string::npos) << err;
  EXPECT_EQ(descriptors_on(file), 0);
}

}  // namespace
}  // namespace cairnvault::logs
