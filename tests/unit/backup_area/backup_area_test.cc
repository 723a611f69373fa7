// Where the server's texts point below backup_dir, and what opening them reaches on a real tree that a
// hostile client has prepared (links out of its module, into other modules, absolute links, swaps).
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backup_area/backup_area.h"
#include "unit/guarded.h"
#include "unit/swapper.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

const std::string kOutside = "Directory is not in the backup dir!";
const std::string kNul = "file name contained an unexpected NUL byte";
const std::string kMissing = "No such file or directory (os error 2)";

// The paths under /srv/b are never created here: the results come from the texts alone, whatever
// the disk holds.
TEST(Locate, AppliesTheServersDotsToItsOwnText) {
  struct Case {
    std::string backup_dir, module, dir;
    // An empty list is a success and means backup_dir itself, as for module "m1" with dir "..".
    std::optional<std::vector<std::string>> components;  // nullopt: outside
  };
  // Module and dir are joined and the dots applied: "m1" and "../m2/d" give m2, d. Climbing above
  // backup_dir is refused even if the text returns, as in "../../b/m2". An absolute dir replaces
  // the module, so "/srv/b/m1/d7" gives m1, d7, while "/srv/bx/m1" is outside: whole components
  // are compared, not string prefixes.
  const Case cases[] = {
      {"/srv/b", "m1", "d7", {{"m1", "d7"}}},
      {"/srv/b/", "m1", "d7/", {{"m1", "d7"}}},
      {"/srv/b", "m1", "a//./b", {{"m1", "a", "b"}}},
      {"/srv/b", "", "", {{}}},
      {"/srv/b", "m1", "..", {{}}},
      {"/srv/b", "m1", "../m2/d", {{"m2", "d"}}},
      {"/srv/b", "m1", "../m1/d1", {{"m1", "d1"}}},
      {"/srv/b", "nothing/..", "m2", {{"m2"}}},
      {"/srv/b", "m1", "../..", std::nullopt},
      {"/srv/b", "m1", "../../b/m2", std::nullopt},
      {"/srv/b", "..", "", std::nullopt},
      {"/srv/b", "m1", "/etc", std::nullopt},
      {"/srv/b", "m1", "/srv/bx/m1", std::nullopt},
      {"/srv/b", "m1", "/srv/b/m1/d7", {{"m1", "d7"}}},
      {"/srv/b", "/srv/b/./m2", "d", {{"m2", "d"}}},
      {"/", "etc", "", {{"etc"}}},
      {"relative/b", "m1", "d7", {{"m1", "d7"}}},
      // The node's own removal area is no module.
      {"/srv/b", ".cairnvault-removals", "", std::nullopt},
      {"/srv/b", "m1", "../.cairnvault-removals/20261215T000000Z-0123456789abcdef", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup_dir + " | " + c.module + " | " + c.dir);
    auto location = locate(c.backup_dir, {c.module, c.dir});
    if (c.components) {
      ASSERT_TRUE(location) << location.error().text;
      EXPECT_THAT(location->components, ElementsAreArray(*c.components));
    } else {
      ASSERT_FALSE(location);
      EXPECT_EQ(location.error().text, kOutside);
      EXPECT_EQ(location.error().kind, cairnshared::ErrorKind::outside_backup_area);
    }
  }
  // The shown text keeps the dots as they were given; only the components have them applied.
  auto shown = locate("/srv/b", {"m1", "a/../d7", "acl.sqlite3"});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->shown, "/srv/b/m1/a/../d7/acl.sqlite3");
  // The explicit lengths keep the NUL in the string; built from the bare literal, "m1\0x" would
  // end after "m1" and the case would test nothing.
  for (const std::string& text : {std::string("m1\0x", 4), std::string("\0", 1)}) {
    auto refused = locate("/srv/b", {"m1", text});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, kNul);
    EXPECT_NE(refused.error().kind, cairnshared::ErrorKind::outside_backup_area);
  }
}

// base/            the backup directory
//   m1/d7/ m1/file m2/d/             modules
//   dev -> ./m2     devout -> ../outside   self -> .   gone -> missing      links among the modules
//   m1/in -> d7     m1/up -> ../m2     m1/abs -> <absolute path of base/m1/d7>   m1/out -> <outside>
// outside/         link-to-base -> base
class Resolution : public ::testing::Test {
 protected:
  // A relative link target counts from the directory that holds the link, so "../outside" in base
  // is the directory beside base. "gone" dangles on purpose.
  void SetUp() override {
    for (const char* d : {"base/m1/d7", "base/m2/d", "outside"}) fs::create_directories(dir / d);
    std::ofstream(dir / "base/m1/file") << "x";
    fs::create_directory_symlink("./m2", dir / "base/dev");
    fs::create_directory_symlink("../outside", dir / "base/devout");
    fs::create_directory_symlink(".", dir / "base/self");
    fs::create_symlink("missing", dir / "base/gone");
    fs::create_directory_symlink("d7", dir / "base/m1/in");
    fs::create_directory_symlink("../m2", dir / "base/m1/up");
    fs::create_directory_symlink(dir / "base/m1/d7", dir / "base/m1/abs");
    fs::create_directory_symlink(dir / "outside", dir / "base/m1/out");
    fs::create_directory_symlink(dir / "base", dir / "link-to-base");
  }

  // What `module`/`dir` opens to, as the path of the same inode under the tree, or the error's text.
  std::string opened(const std::string& backup_dir, const std::string& module, const std::string& dir_text,
                     int flags = BackupArea::kDirectory) {
    // The guard from unguarded() keeps disk identity out of these tests, so a refusal here comes
    // from resolving the path.
    const auto guard = unguarded((dir / backup_dir).native());
    auto result = open_in_backup_area(*guard, {module, dir_text}, flags);
    if (!result) return result.error().text;
    struct stat status;
    if (::fstat(result->fd.get(), &status) != 0) return "fstat failed";
    // The descriptor is matched to a name by inode number, which suffices because the whole tree
    // is taken to be on one file system. "outside" is among the candidates so that an escape shows
    // up by name in a failed comparison.
    for (const char* candidate :
         {"base", "base/m1", "base/m1/d7", "base/m1/file", "base/m2", "base/m2/d", "outside"}) {
      struct stat other;
      if (::stat((dir / candidate).c_str(), &other) == 0 && other.st_ino == status.st_ino) return candidate;
    }
    return "somewhere else";
  }

  TempDir dir;
};

TEST_F(Resolution, LinksOfTheClientStayInsideItsModule) {
  struct Case {
    std::string module, dir, reaches;
  };
  // "up/.." becomes m1 before any link is followed; the kernel alone would go through m2 and end
  // in base. The link "abs" is refused although its target lies inside m1, while the same absolute
  // path given as text is accepted. A module that is itself a link may lead to another module
  // ("dev") but not out of base ("devout").
  const Case cases[] = {
      {"", "", "base"},
      {"m1", "d7", "base/m1/d7"},
      {"m1", "", "base/m1"},
      {"m1", "in", "base/m1/d7"},
      {"m1", "../m2/d", "base/m2/d"},
      {"m1", "up", kOutside},
      {"m1", "up/d", kOutside},
      {"m1", "up/..", "base/m1"},  // the server's own ".." comes first
      {"m1", "abs", kOutside},
      {"m1", "out", kOutside},
      {"m1", "d7/../../m2", "base/m2"},
      {"m1", "../../outside", kOutside},
      {"m1", (dir / "outside").native(), kOutside},
      {"m1", (dir / "base/m1/d7").native(), "base/m1/d7"},
      {"dev", "d", "base/m2/d"},
      {"devout", "", kOutside},
      {"self", "m1", "base/m1"},
      {"gone", "", kMissing},
      {"m1", "nothing", kMissing},
      {"m1", "file", "Not a directory (os error 20)"},
      {"m1", std::string("d7\0", 3), kNul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " | " + c.dir);
    EXPECT_EQ(opened("base", c.module, c.dir), c.reaches);
  }
  // backup_dir itself may be reached through a link; the limits apply to what lies below it.
  EXPECT_EQ(opened("link-to-base", "m1", "d7"), "base/m1/d7");
  EXPECT_EQ(opened("nothing", "m1", "d7"), kMissing);
  // With kDirectory the same file gives "Not a directory" above; the flags decide what may be
  // opened.
  EXPECT_EQ(opened("base", "m1", "file", O_RDONLY), "base/m1/file");
}

TEST_F(Resolution, EntriesAreTheLastComponentInItsParent) {
  const auto guard = unguarded((dir / "base").native());
  auto area = BackupArea::open(*guard);
  ASSERT_TRUE(area);
  // "m1/.." is backup_dir itself, which has no last component and so no parent within the area to
  // name it in.
  auto top = area->open_entry(*locate((dir / "base").native(), {"m1", ".."}));
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().text, kOutside);
  auto device = area->open_entry(*locate((dir / "base").native(), {"dev", ""}));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "dev");
  struct stat link;
  // Without AT_SYMLINK_NOFOLLOW this would describe m2, the link's target, and the check for a
  // link would fail. The last component must come back unresolved.
  ASSERT_EQ(::fstatat(device->parent.get(), "dev", &link, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  // Here "dev" is no longer the last component, so it is followed: the parent must be m2, compared
  // by inode below.
  auto below = area->open_entry(*locate((dir / "base").native(), {"dev", "d"}));
  ASSERT_TRUE(below);
  EXPECT_EQ(below->name, "d");
  struct stat parent, m2;
  ASSERT_EQ(::fstat(below->parent.get(), &parent), 0);
  ASSERT_EQ(::stat((dir / "base/m2").c_str(), &m2), 0);
  EXPECT_EQ(parent.st_ino, m2.st_ino);
}

TEST_F(Resolution, DirectoriesAreCreatedBeneathARealModule) {
  const auto guard = unguarded((dir / "base").native());
  auto area = BackupArea::open(*guard);
  ASSERT_TRUE(area);
  // An empty error text stands for success. "in/new" goes through a link that stays in m1 and is
  // made as d7/new; "dev" is refused here although opening through it is allowed. An empty dir on
  // an existing module succeeds as well.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"m3", "a/b"}, ""},
      {{"m1", "in/new"}, ""},
      {{"m1", ""}, ""},
      {{"dev", "x"}, "Module directory must not be a link"},
      {{"m1", "out/new"}, kOutside},
      {{"m1", "up/new"}, kOutside},
      {{"m1", "file/new"}, "Not a directory (os error 20)"},
      {{"m1", std::string("n\0x", 3)}, kNul},
  };
  for (const auto& [texts, error] : cases) {
    SCOPED_TRACE(texts.first + " | " + texts.second);
    auto made = area->create_directories(texts.first, texts.second);
    EXPECT_EQ(made ? "" : made.error().text, error);
  }
  EXPECT_TRUE(fs::is_directory(dir / "base/m3/a/b"));
  EXPECT_TRUE(fs::is_directory(dir / "base/m1/d7/new"));
  // A refusal must leave nothing behind: no x through "dev", no new through "up", and no directory
  // n made from the part of the name before the NUL.
  EXPECT_FALSE(fs::exists(dir / "base/m2/x"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_FALSE(fs::exists(dir / "base/m2/new"));
  EXPECT_FALSE(fs::exists(dir / "base/m1/n"));
}

// A client swaps a directory of its module with a link out of it, as fast as it can, while the resolver
// opens a path through it: every open either reaches the real directory or is refused, never the outside.
TEST_F(Resolution, SwapsNeverLeadOutside) {
  fs::create_directories(dir / "base/m1/a/b");
  // The directory b exists on both sides, so an open that followed the link would succeed and be
  // counted as an escape instead of passing for a refusal.
  fs::create_directories(dir / "outside/b");
  fs::create_directory_symlink(dir / "outside", dir / "base/m1/swap");
  Swapper swapper(dir / "base/m1/a", dir / "base/m1/swap");
  struct stat outside;
  ASSERT_EQ(::stat((dir / "outside/b").c_str(), &outside), 0);
  int reached = 0, refused = 0, escaped = 0;
  // Two seconds at least, and on until both outcomes were seen (the swaps did hit the window).
  const auto guard = unguarded((dir / "base").native());
  const auto start = std::chrono::steady_clock::now();
  // If one outcome is still missing after 2 seconds the loop goes on, but for no longer than 30;
  // the expectations below then fail instead of the test hanging.
  auto more = [&] {
    const auto spent = std::chrono::steady_clock::now() - start;
    return spent < std::chrono::seconds(2) ||
           ((reached == 0 || refused == 0) && spent < std::chrono::seconds(30));
  };
  while (more()) {
    auto b = open_in_backup_area(*guard, {"m1", "a/b"}, BackupArea::kDirectory);
    // Any error counts as refused; its text is not looked at, since a swap may be met at different
    // moments.
    if (!b) {
      ++refused;
      continue;
    }
    struct stat status;
    ASSERT_EQ(::fstat(b->fd.get(), &status), 0);
    // The swaps move the link and not its target, so the inode of outside/b taken before the loop
    // stays valid.
    status.st_ino == outside.st_ino ? ++escaped : ++reached;
  }
  EXPECT_GT(swapper.stop(), 100);
  // No escapes would prove nothing if the opens had all ended one way, so both outcomes must have
  // occurred.
  EXPECT_GT(reached, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(escaped, 0);
}

}  // namespace
}  // namespace cairnvault
