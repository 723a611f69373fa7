// The program's name in log lines: the file name of the executable, whatever the path looks like.
#include "logging/program_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cairnvault::logs {
namespace {

TEST(ProgramName, FileNameOfTheExecutablePath) {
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
  EXPECT_EQ(program_name(), "program_name_test");
}

}  // namespace
}  // namespace cairnvault::logs
