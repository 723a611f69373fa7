/*
 * Checks how command lines turn into CliOptions or into a status. Each test goes through parse,
 * which yields either filled options or an int: zero after help or version text, non-zero for a
 * usage error. Where output matters, the capture of stdout or stderr ends before the assertions,
 * so a failing one cannot leave it open.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "version.h"

namespace cairnvault {
namespace {

// from_args expects the program name at index 0, so {"-d"} is passed on with a count of 2. Taking
// the vector by value leaves the caller's row unchanged.
std::expected<CliOptions, int> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "cairnvault");
  return CliOptions::from_args(static_cast<int>(args.size()), args.data());
}

TEST(Cli, OptionsAndDefaults) {
  struct Case {
    std::vector<const char*> args;
    std::string config, log_dir;
    bool debug, check_config;
  };
  // In the last row -cc.toml is -c with its value joined on, giving c.toml.
  const std::vector<Case> cases = {
      {{}, "./storage_config.toml", "./logs/", false, false},
      {{"-c", "/etc/cv.toml", "-l", "/var/log/cv", "-d"}, "/etc/cv.toml", "/var/log/cv", true, false},
      {{"--config", "a.toml", "--logdir", "l", "--debug"}, "a.toml", "l", true, false},
      {{"--config=b.toml", "--logdir=m/"}, "b.toml", "m/", false, false},
      {{"-cc.toml", "--check-config"}, "c.toml", "./logs/", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto options = parse(c.args);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->config, c.config);
    EXPECT_EQ(options->log_dir, c.log_dir);
    EXPECT_EQ(options->debug, c.debug);
    EXPECT_EQ(options->check_config, c.check_config);
  }
}

TEST(Cli, UsageErrorsEndWithNonZeroStatus) {
  // The option is spelled --logdir, so --log-dir is unknown; -c lacks its value and --debug takes
  // none.
  const std::vector<std::vector<const char*>> cases = {
      {"--log-dir", "/x"}, {"--logs", "/x"}, {"-c"}, {"-x"}, {"extra"}, {"--debug=maybe"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    testing::internal::CaptureStderr();
    auto options = parse(args);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(options);
    EXPECT_NE(options.error(), 0);
    EXPECT_FALSE(err.empty());
  }
}

TEST(Cli, HelpAndVersionEndWithZeroStatus) {
  testing::internal::CaptureStdout();
  auto help = parse({"--help"});
  const std::string help_text = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error(), 0);
  for (const char* part :
       {"Server for backup storage", "Usage: cairnvault", "-c,--config config", "./storage_config.toml",
        "-l,--logdir log-dir", "./logs/", "-d,--debug", "-h,--help", "-V,--version"}) {
    EXPECT_NE(help_text.find(part), std::string::npos) << part << " not in\n" << help_text;
  }

  // Each spelling gets its own capture, so the exact comparison sees one line.
  for (const char* flag : {"-V", "--version"}) {
    testing::internal::CaptureStdout();
    auto version = parse({flag});
    const std::string version_text = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error(), 0);
    EXPECT_EQ(version_text, fmt::format("cairnvault {}\n", kVersion));
  }
}

}  // namespace
}  // namespace cairnvault
