/*
 * Loads storage configurations from real files and checks the values, defaults and error messages
 * that come out. One good text is put together from three pieces, and most cases are that text
 * with one spot replaced or a table appended; the fixture writes the result to a temporary
 * directory and Config::load reads it back. The expected messages contain line and column numbers,
 * so they depend on the exact layout of the pieces: adding, removing or reordering a line there
 * shifts them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cairnshared/storage/config.h"
#include "unit/temp_dir.h"

namespace cairnshared {
namespace {

// Has to stay first: in TOML a key after a table header belongs to that table, so backup_dir
// further down would no longer be a top-level key.
const std::string kTop = "backup_dir = \"/srv/backups\"\n";
const std::string kRsync = R"([rsync]
modules_dir = "/etc/rsyncd.d"
secrets_dir = '/etc/rsyncd.secrets'
rsync_port = 873
)";
// Comes last, so a bare key appended to the good file, such as ca_file, lands in this table.
const std::string kConnection = R"([connection]
hostname = "backup.example"
port = 9000
username = "node-1"
password = "secret"
)";
const std::string kGood = kTop + kRsync + kConnection;

// Changes the first occurrence only. It throws when the text is not found, because a case that
// silently kept the good file would test nothing.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture has no " + from);
  return text.replace(at, from.size(), to);
}

class ConfigLoad : public ::testing::Test {
 protected:
  // Every call overwrites the same file, so a test can hold only one variant at a time. The stream
  // is a temporary that closes at the end of its statement, so the text is on disk before the path
  // is returned. Binary mode keeps the bytes as given, which the byte-order mark and non-UTF-8
  // cases rely on.
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_ / "storage_config.toml";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  TempDir dir_;
};

TEST_F(ConfigLoad, MinimalFileLoadsWithDefaultDatabasePath) {
  auto config = Config::load(write(kGood));
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->backup_dir, "/srv/backups");
  // The good file names no database, so this is the built-in default.
  EXPECT_EQ(config->database_path, "/opt/velmora-backup-storage/db.sqlite3");
  EXPECT_EQ(config->rsync.modules_dir, "/etc/rsyncd.d");
  EXPECT_EQ(config->rsync.secrets_dir, "/etc/rsyncd.secrets");
  EXPECT_EQ(config->rsync.rsync_port, 873);
  EXPECT_EQ(config->connection.hostname, "backup.example");
  EXPECT_EQ(config->connection.port, 9000);
  EXPECT_EQ(config->connection.username, "node-1");
  EXPECT_EQ(config->connection.password, "secret");
  // Optional settings left out stay unset instead of becoming empty strings, while the interval
  // falls back to 60.
  EXPECT_FALSE(config->connection.ca_file);
  EXPECT_FALSE(config->metrics.textfile);
  EXPECT_EQ(config->metrics.interval_seconds, 60);
}

// Variants of the good file that load, with what they change.
TEST_F(ConfigLoad, AcceptedVariants) {
  struct Case {
    const char* name;
    std::string text;
    // Checks only what the variant changes; the values of the good file are covered by the test
    // above.
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + kGood,
       [](const Config& c) { EXPECT_EQ(c.rsync.rsync_port, 873); }},
      {"database_path given", replace(kGood, "[rsync]", "database_path = \"/var/q.sqlite3\"\n[rsync]"),
       [](const Config& c) { EXPECT_EQ(c.database_path, "/var/q.sqlite3"); }},
      {"unknown keys at every level",
       replace(replace(kGood, "[rsync]", "colour = 'blue'\n[extra]\nx = 1\n[rsync]\nspeed = 3.5"),
               "port = 9000", "port = 9000\nretries = [1, 2]"),
       [](const Config& c) { EXPECT_EQ(c.connection.port, 9000); }},
      {"ca_file", kGood + "ca_file = \"/etc/cv/ca.pem\"\n",
       [](const Config& c) { EXPECT_EQ(c.connection.ca_file, "/etc/cv/ca.pem"); }},
      {"int32 limits", replace(replace(kGood, "873", "2147483647"), "9000", "-2147483648"),
       [](const Config& c) {
         // The full 32-bit range loads, negative numbers included: the reader does not limit these
         // values to valid port numbers. One step beyond either end is among the rejected files
         // below.
         EXPECT_EQ(c.rsync.rsync_port, 2147483647);
         EXPECT_EQ(c.connection.port, -2147483648);
       }},
      {"paths used as written", replace(kGood, "/srv/backups", "~/b/../c"),
       [](const Config& c) { EXPECT_EQ(c.backup_dir, "~/b/../c"); }},
      {"metrics file", kGood + "[metrics]\ntextfile = \"/var/lib/ne/cv.prom\"\n",
       [](const Config& c) {
         // The two metrics keys are independent: giving one leaves the other at its default, here
         // 60 seconds and in the next case no file.
         EXPECT_EQ(c.metrics.textfile, "/var/lib/ne/cv.prom");
         EXPECT_EQ(c.metrics.interval_seconds, 60);
       }},
      {"metrics interval", kGood + "[metrics]\ninterval_seconds = 1\n",
       [](const Config& c) {
         EXPECT_FALSE(c.metrics.textfile);
         EXPECT_EQ(c.metrics.interval_seconds, 1);
       }},
      {"no grace period", kGood, [](const Config& c) { EXPECT_EQ(c.removal.grace_hours, 0); }},
      {"a grace period", kGood + "[removal]\ngrace_hours = 72\n",
       [](const Config& c) { EXPECT_EQ(c.removal.grace_hours, 72); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config::load(write(c.text));
    // ASSERT ends the whole test at the first variant that does not load, since the check needs a
    // config to look at; the trace above names the variant.
    ASSERT_TRUE(config) << config.error().text;
    c.check(*config);
  }
}

// Files that do not load, with the whole message (or, for the TOML reader's own texts, its start).
TEST_F(ConfigLoad, RejectedContentNamesKeyAndPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    // Set to false where the message is the TOML reader's own, whose wording can change with the
    // library; then only the position is compared.
    bool exact = true;
  };
  const std::vector<Case> cases = {
      {"missing password", replace(kGood, "password = \"secret\"\n", ""),
       "missing field `password` in table `connection` at line 6, column 1"},
      {"missing backup_dir", replace(kGood, "backup_dir = \"/srv/backups\"\n", ""),
       "missing field `backup_dir`"},
      {"missing rsync table", kTop + kConnection, "missing field `rsync`"},
      {"port as float", replace(kGood, "port = 9000", "port = 9000.0"),
       "invalid type for `connection.port`: expected a 32-bit integer, found floating-point at line 8, "
       "column 8"},
      {"port as string", replace(kGood, "port = 9000", "port = \"9000\""),
       "invalid type for `connection.port`: expected a 32-bit integer, found string at line 8, column 8"},
      {"rsync_port above int32", replace(kGood, "873", "2147483648"),
       "invalid value for `rsync.rsync_port`: 2147483648 is out of range for a 32-bit integer at line 5, "
       "column 14"},
      {"port below int32", replace(kGood, "9000", "-2147483649"),
       "invalid value for `connection.port`: -2147483649 is out of range for a 32-bit integer at line 8, "
       "column 8"},
      {"backup_dir as integer", replace(kGood, "\"/srv/backups\"", "7"),
       "invalid type for `backup_dir`: expected a string, found integer at line 1, column 14"},
      {"rsync as string", "rsync = 'x'\n" + kTop + kConnection,
       "invalid type for `rsync`: expected a table, found string at line 1, column 9"},
      {"metrics interval of 0", kGood + "[metrics]\ninterval_seconds = 0\n",
       "invalid value for `metrics.interval_seconds`: must be 1 or more at line 12, column 20"},
      {"a grace period below 0", kGood + "[removal]\ngrace_hours = -1\n",
       "invalid value for `removal.grace_hours`: must be between 0 and 8760 at line 12, column 15"},
      {"a grace period above a year", kGood + "[removal]\ngrace_hours = 8761\n",
       "invalid value for `removal.grace_hours`: must be between 0 and 8760 at line 12, column 15"},
      {"metrics textfile as integer", kGood + "[metrics]\ntextfile = 7\n",
       "invalid type for `metrics.textfile`: expected a string, found integer at line 12, column 12"},
      {"metrics as string", "metrics = 'x'\n" + kGood,
       "invalid type for `metrics`: expected a table, found string at line 1, column 11"},
      {"duplicate key", replace(kGood, "port = 9000", "port = 9000\nport = 9001"), "at line 9, column",
       false},
      {"syntax error", replace(kGood, "port = 9000", "port = "), "at line 8, column", false},
      {"not UTF-8", replace(kGood, "node-1", "node-\xff"), "at line 9, column", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config::load(write(c.text));
    ASSERT_FALSE(config);
    // The kind is the same whether the TOML itself is broken or a value is missing, of the wrong
    // type or out of range.
    EXPECT_EQ(config.error().kind, ErrorKind::invalid_input);
    if (c.exact) {
      EXPECT_EQ(config.error().text, c.message);
    } else {
      // Searches for the fragment anywhere in the message and prints the whole text on a failure,
      // as the fragment alone would not show what the reader said.
      EXPECT_NE(config.error().text.find(c.message), std::string::npos) << config.error().text;
    }
  }
}

TEST_F(ConfigLoad, PathProblemsHaveFixedMessages) {
  std::filesystem::create_directory(dir_ / "dir");
  std::ofstream(dir_ / "plain") << kGood;
  std::filesystem::create_symlink(dir_ / "plain", dir_ / "link");
  // A path that goes through a regular file, plain/c.toml, counts as missing just like one in a
  // missing directory. /dev/null exists and can be read, but it is a device, so it is refused
  // along with the directory.
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {dir_ / "missing.toml", "Config path doesnt exist"},
      {dir_ / "missing-dir" / "c.toml", "Config path doesnt exist"},
      {dir_ / "plain" / "c.toml", "Config path doesnt exist"},
      {dir_ / "dir", "Config path is not pointing to a file!"},
      {"/dev/null", "Config path is not pointing to a file!"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    auto config = Config::load(path);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(config.error().text, message);
  }
  // The link leads to the good text, so this load succeeds only if the check looks at the target
  // and not at the link.
  EXPECT_TRUE(Config::load(dir_ / "link")) << "a symbolic link to the file is followed";
}

TEST_F(ConfigLoad, UnreadableFileCannotBeOpened) {
  // Root reads a file whatever its mode, so the load would succeed there and the test would fail
  // for no reason.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  const auto path = write(kGood);
  // The file still exists and is a regular one, so it passes the path checks and fails only at the
  // opening. Deleting it later needs rights on the directory, not on the file.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  auto config = Config::load(path);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text, "Cannot open config path for reading!");
}

}  // namespace
}  // namespace cairnshared
