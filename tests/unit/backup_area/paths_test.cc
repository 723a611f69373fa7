/*
 * Checks the functions that build and vet paths as text, mostly with tables of inputs and expected
 * results that need no files on disk. Joining keeps whatever it is given, dots and invalid UTF-8
 * included, so the refusals are tested apart from it: plain module names, relative directories
 * without "..", and cleaned file names. Only the last test touches a real directory, to see how
 * links and unreachable paths count as existing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "backup_area/paths.h"
#include "unit/temp_dir.h"

namespace cairnvault::utils {
namespace {

struct JoinCase {
  std::string backup_dir, module, dir, backup_path;
};

TEST(Paths, BackupPathsJoinPartsWithoutNormalising) {
  // Parts are joined as std::filesystem joins them: an absolute part discards what precedes it, an
  // empty last part leaves a trailing slash, and ".." stays in place. Bytes that are not UTF-8
  // pass through unchanged.
  const JoinCase cases[] = {
      {"/srv/b", "m1", "d7", "/srv/b/m1/d7"},
      {"/srv/b/", "m1", "d7", "/srv/b/m1/d7"},
      {"/srv/b", "m1", "/etc", "/etc"},
      {"/srv/b", "/abs", "d7", "/abs/d7"},
      {"/srv/b", "", "d7", "/srv/b/d7"},
      {"/srv/b", "", "", "/srv/b/"},
      {"/srv/b", "m1", "", "/srv/b/m1/"},
      {"/srv/b", "m1", "a//b/../c/.", "/srv/b/m1/a//b/../c/."},
      {"/srv/b", "..", "..", "/srv/b/../.."},
      {"", "m1", "d7", "m1/d7"},
      {"/srv/b", "m\xC3\xA9", "D\xFF", "/srv/b/m\xC3\xA9/D\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup_dir + " | " + c.module + " | " + c.dir);
    EXPECT_EQ(get_backup_path(c.backup_dir, c.module, c.dir).native(), c.backup_path);
  }
}

TEST(Paths, ModuleAndSecretFilesNeedAPlainName) {
  // Only "." and ".." are special among names made of dots, so "..." is plain. A slash in any
  // position disqualifies a name, even at its end.
  const std::pair<std::string, bool> cases[] = {
      {"m1", true}, {"a.b", true}, {"...", true},  {"m 1", true},  {"", false},
      {".", false}, {"..", false}, {"a/b", false}, {"/m1", false}, {"m1/", false},
  };
  for (const auto& [module, plain] : cases) {
    SCOPED_TRACE(module);
    EXPECT_EQ(is_plain_name(module), plain);
    // Both functions apply the same rule as is_plain_name and return an error instead of a path,
    // so a module name cannot lead out of the configured directory.
    auto conf = get_rsync_module_path("/etc/rs/m", module);
    auto secret = get_rsync_secret_path("/etc/rs/s/", module);
    ASSERT_EQ(conf.has_value(), plain);
    ASSERT_EQ(secret.has_value(), plain);
    if (plain) {
      EXPECT_EQ(conf->native(), "/etc/rs/m/" + module + ".conf");
      EXPECT_EQ(secret->native(), "/etc/rs/s/" + module + ".secret");
    } else {
      EXPECT_EQ(conf.error().text, "Module name must be a plain name");
      EXPECT_EQ(secret.error().text, "Module name must be a plain name");
    }
  }
}

TEST(Paths, CreationCheckRefusesEscapesBeforeAnythingExists) {
  const char* kModule = "Module name must be a plain name";
  const char* kAbsolute = "Backup directory must be a relative path";
  const char* kParent = "Backup directory must not contain \"..\"";
  // ".." is refused as a whole component only, so "..a" and "b.." pass. "a/../b" would stay inside
  // the module and is still refused, since the check does not resolve dots. nullopt stands for a
  // pair that may be created.
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"m1", "d7", std::nullopt},
      {"m1", "", std::nullopt},
      {"m1", "a/b/c", std::nullopt},
      {"m1", "..a/b..", std::nullopt},
      {"m1", "a/.../b", std::nullopt},
      {"m1", "./a", std::nullopt},
      {"", "d7", kModule},
      {"..", "d7", kModule},
      {"m/1", "d7", kModule},
      {"m1", "/d7", kAbsolute},
      {"m1", "..", kParent},
      {"m1", "../d7", kParent},
      {"m1", "a/../b", kParent},
      {"m1", "a/..", kParent},
      {"m1", "a//../", kParent},
  };
  for (const auto& [module, dir, error] : cases) {
    SCOPED_TRACE(module + " | " + dir);
    auto checked = check_creatable(module, dir);
    if (error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, *error);
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

TEST(Paths, FileNameCleaning) {
  const std::string two_byte = "\xC3\xA9";  // é
  // The limit is 255 bytes, not characters. 300 two-byte characters are 600 bytes; 127 of them
  // take 254, and a 128th would need 256, so the cut falls at 254 rather than in the middle of a
  // character. Plain ASCII fills all 255.
  std::string three_hundred;
  for (int i = 0; i < 300; ++i) three_hundred += two_byte;
  std::string cut_254;
  for (int i = 0; i < 127; ++i) cut_254 += two_byte;
  std::string ascii_300(300, 'x');

  // Removal comes before the test for names of nothing but dots: "./.." first loses its slash,
  // becomes "...", and ends up empty.
  const std::pair<std::string, std::string> cases[] = {
      {"laptop-7", "laptop-7"},
      {"my \"big\": laptop ", "my big laptop "},
      {"a/b\\c/d", "abcd"},
      {"?<>*|x", "x"},
      {std::string("t\0a\tb\x1F", 6) + "\x7F", "tab\x7F"},  // DEL is not in the removed range
      {"a\xC2\x80\xC2\x9F\xC2\xA0z", "a\xC2\xA0z"},         // U+0080..U+009F go, U+00A0 stays
      {".", ""},
      {"....", ""},
      {"./..", ""},
      {".a.", ".a."},
      {"", ""},
      {three_hundred, cut_254},
      {ascii_300, std::string(255, 'x')},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& [name, cleaned] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(clean_file_name(name), cleaned);
  }
  EXPECT_EQ(clean_file_name(three_hundred).size(), 254u);
}

TEST(Paths, ExistsFollowsLinksAndPathTextShowsBadBytes) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directory_symlink(dir.path(), dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "gone");
  EXPECT_TRUE(utils::exists(dir / "file"));
  EXPECT_TRUE(utils::exists(dir / "link"));
  EXPECT_FALSE(utils::exists(dir / "gone"));
  // A path through a regular file counts as absent and is not reported as an error.
  EXPECT_FALSE(utils::exists(dir / "file/below"));
  EXPECT_EQ(path_text("/a/\xC3\xA9/b"), "/a/\xC3\xA9/b");
  // \xFF can never start a sequence and \xC3 lacks its second byte, so these are two separate
  // errors and give two replacement characters.
  EXPECT_EQ(path_text("/a/\xFF\xC3/b"), "/a/\xEF\xBF\xBD\xEF\xBF\xBD/b");
  EXPECT_EQ(path_text("/\xE2\x82/x"), "/\xEF\xBF\xBD/x");  // a cut-off sequence is one replacement
}

}  // namespace
}  // namespace cairnvault::utils
