/*
 * Tests logging from the text of one line up to the process-wide loggers. The helpers at the top
 * serve the tests: local_time fixes a moment, render formats a record without a logger, and read
 * and descriptors_on look at what is on disk and still open. The file tests each build a private
 * logger around a sink whose clock they supply. The last test installs the process-wide loggers,
 * which works once per process, so no other test here can call setup and expect success.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "dated_file_sink.h"
#include "log_format.h"
#include "logging.h"
#include "program_name.h"
#include "unit/temp_dir.h"

namespace cairnvault::logs {
namespace {

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                 int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies on that date, so the
  // requested hour is kept in zones that observe it.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A file that cannot be opened gives an empty string rather than an error, so a missing log shows
// up as a failed text comparison.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How many of this process's descriptors are open on `path`.
int descriptors_on(const std::filesystem::path& path) {
  int count = 0;
  // Walks the process's open descriptors through their symlinks, which Linux keeps under /proc. A
  // link that cannot be read sets `ec` and yields an empty path, which is not counted.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++count;
  }
  return count;
}

std::string render(const char* target, spdlog::level::level_enum level, std::string_view text,
                   std::chrono::system_clock::time_point when) {
  // The message carries an explicit time and an empty source location, so the output depends on
  // the arguments and the formatter alone.
  spdlog::details::log_msg msg(when, spdlog::source_loc{}, target, level, text);
  spdlog::memory_buf_t out;
  line_formatter()->format(msg, out);
  return fmt::to_string(out);
}

TEST(LogLine, TimestampTargetLevelInCapitalsAndMessage) {
  const auto when = local_time(2024, 3, 7, 9, 5, 1);
  struct Case {
    const char* target;
    spdlog::level::level_enum level;
    std::string line;
  };
  // Five labels cover the six levels, as critical is written as ERROR. The target is printed as
  // given, with its "::" parts intact.
  const std::vector<Case> cases = {
      {"cairnvault::network", spdlog::level::info, "[2024-03-07][09:05:01][cairnvault::network][INFO] m\n"},
      {"cairnvault", spdlog::level::err, "[2024-03-07][09:05:01][cairnvault][ERROR] m\n"},
      {"cairnvault", spdlog::level::critical, "[2024-03-07][09:05:01][cairnvault][ERROR] m\n"},
      {"cairnvault::utils", spdlog::level::warn, "[2024-03-07][09:05:01][cairnvault::utils][WARN] m\n"},
      {"cairnvault", spdlog::level::debug, "[2024-03-07][09:05:01][cairnvault][DEBUG] m\n"},
      {"rustls", spdlog::level::trace, "[2024-03-07][09:05:01][rustls][TRACE] m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.target, c.level, "m", when), c.line);
  EXPECT_EQ(render("cairnvault", spdlog::level::info, "x", local_time(2024, 12, 31, 23, 59, 59)),
            "[2024-12-31][23:59:59][cairnvault][INFO] x\n");
}

TEST(DatedFile, MidnightOpensTheNextDaysFileAndClosesTheOld) {
  TempDir dir;
  auto now = local_time(2024, 3, 7, 23, 59, 59);
  // Capturing `now` by reference makes it the sink's clock: the assignment further down takes the
  // sink from 23:59:59 to 00:00:01 the next day.
  auto sink = std::make_shared<DatedFileSink>(dir.path(), "storaged", [&] { return now; });
  spdlog::logger logger("cairnvault", sink);
  logger.set_formatter(line_formatter());

  logger.info("before midnight");
  const auto first = dir / "storaged.2024-03-07.log";
  EXPECT_EQ(sink->file_for(now), first);
  EXPECT_EQ(descriptors_on(first), 1);

  now = local_time(2024, 3, 8, 0, 0, 1);
  logger.warn("after midnight");
  logger.info("later");
  const auto second = dir / "storaged.2024-03-08.log";
  // The old file must be closed and not merely left unused, or a long-running process would gain
  // one open descriptor a day.
  EXPECT_EQ(descriptors_on(first), 0);
  EXPECT_EQ(descriptors_on(second), 1);

  const std::string before = read(first), after = read(second);
  EXPECT_TRUE(before.ends_with("[cairnvault][INFO] before midnight\n")) << before;
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 1);
  // The first record after midnight is looked for with find because another line follows it; the
  // count of two then rules out stray or missing lines.
  EXPECT_NE(after.find("[cairnvault][WARN] after midnight\n"), std::string::npos) << after;
  EXPECT_TRUE(after.ends_with("[cairnvault][INFO] later\n")) << after;
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);
}

TEST(DatedFile, AppendsToAnExistingFile) {
  TempDir dir;
  const auto when = local_time(2024, 3, 7, 12, 0, 0);
  // Writing the old line through a temporary closes the file at once, which leaves the sink to
  // meet it as a restarted process would.
  std::ofstream(dir / "cv.2024-03-07.log") << "old line\n";
  auto sink = std::make_shared<DatedFileSink>(dir.path(), "cv", [&] { return when; });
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
  // A file in the directory's place makes the open fail for any user, root included, which
  // removing permissions would not.
  std::ofstream(logs) << "a regular file where the directory should be\n";
  const auto when = local_time(2024, 3, 7, 12, 0, 0);
  auto sink = std::make_shared<DatedFileSink>(logs, "cv", [&] { return when; });
  spdlog::logger logger("cairnvault", sink);
  logger.set_formatter(line_formatter());

  testing::internal::CaptureStderr();
  logger.error("lost");
  const std::string err = testing::internal::GetCapturedStderr();
  // The report must hold the lost record's text as well as the system error, so that the message
  // itself survives on stderr.
  EXPECT_TRUE(err.starts_with("Error performing logging.\n")) << err;
  EXPECT_NE(err.find("[cairnvault][ERROR] lost"), std::string::npos) << err;
  EXPECT_NE(err.find("Not a directory (os error 20)"), std::string::npos) << err;

  std::filesystem::remove(logs);
  std::filesystem::create_directory(logs);
  // A fresh capture begins after the repair, so an empty result speaks for the "kept" record
  // alone.
  testing::internal::CaptureStderr();
  logger.info("kept");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(read(logs / "cv.2024-03-07.log").ends_with("[cairnvault][INFO] kept\n"));
}

TEST(DatedFile, AFileRemovedWhileOpenIsMadeAgainOrItsFailureReported) {
  TempDir dir;
  const auto logs = dir / "logs";
  std::filesystem::create_directory(logs);
  const auto when = local_time(2024, 3, 7, 12, 0, 0);
  const auto file = logs / "cv.2024-03-07.log";
  auto sink = std::make_shared<DatedFileSink>(logs, "cv", [&] { return when; });
  spdlog::logger logger("cairnvault", sink);
  logger.set_formatter(line_formatter());
  logger.info("first");

  // The sink already has this file open, and on Linux that descriptor stays writable after the
  // removal. Only a check against the path can reveal the loss, and the second record must land in
  // a new file there.
  std::filesystem::remove(file);
  logger.info("second");
  EXPECT_TRUE(read(file).ends_with("[cairnvault][INFO] second\n")) << read(file);

  // Here the parent directory goes as well, so opening the file again fails with ENOENT and the
  // record is reported instead of written.
  std::filesystem::remove_all(logs);
  testing::internal::CaptureStderr();
  logger.info("third");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Error performing logging.\n")) << err;
  EXPECT_NE(err.find("[cairnvault][INFO] third"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory (os error 2)"), std::string::npos) << err;
  EXPECT_EQ(descriptors_on(file), 0);
}

TEST(ProgramName, FileNameOfTheExecutablePath) {
  // The byte FF is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD. The literals are split
  // because a following "b" would be read as part of the hex escape. No path, "/" and "/opt/.."
  // offer no usable file name and fall back to "cairnvault".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/usr/sbin/cairnvault", "cairnvault"},
      {"/opt/velmora/storaged", "storaged"},
      {"/opt/bin/a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {std::nullopt, "cairnvault"},
      {"/", "cairnvault"},
      {"/opt/..", "cairnvault"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(program_name_from(path), name) << path.value_or("(none)");
  // This is the name of the running test executable, so renaming the binary means changing the
  // expected value.
  EXPECT_EQ(program_name(), "logging_test");
}

TEST(ProcessLogger, TargetsLevelFilterOutputsAndSingleInstallation) {
  TempDir dir;
  EXPECT_EQ(ensure_directory(dir / "a" / "b/"), cairnshared::Result<void>{});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  std::ofstream(dir / "file") << "x";
  // Success here means only that something exists at the path: a regular file passes too.
  EXPECT_EQ(ensure_directory(dir / "file"), cairnshared::Result<void>{}) << "an existing path is left alone";
  auto blocked = ensure_directory(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "Not a directory (os error 20)");

  std::ostringstream seen;
  auto probe = std::make_shared<spdlog::sinks::ostream_sink_mt>(seen);
  add_sink(probe);
  ASSERT_TRUE(setup({dir.path(), "cv", false}));
  // The capture redirects the stdout descriptor itself and must start before the first record,
  // since what is printed earlier is not in `out`.
  testing::internal::CaptureStdout();
  main().info("from start-up {}", 1);
  network().debug("Got packet hidden");
  utils().warn("from the storage queries");
  const std::string out = testing::internal::GetCapturedStdout();

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".log") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("cv.20"));
  const std::string file = read(files[0]);
  for (const std::string* text : {&out, &file}) {
    EXPECT_NE(text->find("][cairnvault][INFO] from start-up 1\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("][cairnvault::utils][WARN] from the storage queries\n"), std::string::npos)
        << *text;
    EXPECT_EQ(text->find("hidden"), std::string::npos) << *text;
  }
  // Both outputs must match byte for byte, timestamps included, so each record has to carry a
  // single time and be formatted alike for both.
  EXPECT_EQ(out, file);
  remove_sink(probe);
  main().info("after removal");
  // Removal stops new records but leaves the text already collected in `seen`, which the next
  // check relies on.
  EXPECT_EQ(seen.str().find("after removal"), std::string::npos) << seen.str();
  EXPECT_NE(seen.str().find("][cairnvault::utils][WARN] from the storage queries\n"), std::string::npos);

  auto again = setup({dir.path(), "other", true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "a process-wide logger is already installed");
}

}  // namespace
}  // namespace cairnvault::logs
