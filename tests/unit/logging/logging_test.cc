// The process's loggers: targets, the level filter, the outputs, and installing them once.
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "unit/logging/logging_support.h"
#include "unit/temp_dir.h"

namespace cairnvault::logs {
namespace {

TEST(ProcessLogger, TargetsLevelFilterOutputsAndSingleInstallation) {
  TempDir dir;
  EXPECT_EQ(ensure_directory(dir / "a" / "b/"), cairnshared::Result<void>{});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(ensure_directory(dir / "file"), cairnshared::Result<void>{}) << "an existing path is left alone";
  auto blocked = ensure_directory(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "Not a directory (os error 20)");

  std::ostringstream seen;
  auto probe = std::make_shared<spdlog::sinks::ostream_sink_mt>(seen);
  add_sink(probe);
  ASSERT_TRUE(setup({dir.path(), "cv", false, &real_clock()}));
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
  EXPECT_EQ(out, file);
  remove_sink(probe);
  main().info("after removal");
  EXPECT_EQ(seen.str().find("after removal"), std::string::npos) << seen.str();
  EXPECT_NE(seen.str().find("][cairnvault::utils][WARN] from the storage queries\n"), std::string::npos);

  auto again = setup({dir.path(), "other", true, &real_clock()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "a process-wide logger is already installed");
}

}  // namespace
}  // namespace cairnvault::logs
