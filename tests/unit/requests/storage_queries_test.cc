// df, find and the directory listing, run for real on trees made here. A stand-in df (a shell script) is
// used only for output that no real df prints; a stand-in find only for output and statuses that a real
// find cannot be made to give in a test.
#include "requests/storage_queries.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <algorithm>

#include <optional>
#include <string>

#include "logging/logging.h"
#include "unit/log_capture.h"
#include "unit/run_task.h"
#include "unit/storage_support.h"
#include "unit/temp_dir.h"

namespace cairnvault::utils {
namespace {

using cairnshared::DiskSpace;
using cairnshared::FileTypes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Sizes and device names differ between machines, so the test asks that the fields are there and
// not empty, and that the percent sign has been cut off.
TEST(DiskSpace, RealDfOnATemporaryDirectory) {
  TempDir dir;
  LogCapture log({&logs::utils()});
  auto space = run_task(disk_space(dir.path()));
  ASSERT_TRUE(space) << space.error().text;
  for (const auto& field : {space->disk_name, space->total, space->used, space->avail, space->used_percent}) {
    ASSERT_TRUE(field.has_value());
    EXPECT_FALSE(field->empty());
  }
  EXPECT_EQ(space->used_percent->find('%'), std::string::npos);
  // The capture is in place before the query starts, so this is all that the utils target logged:
  // one line with the exit status.
  EXPECT_THAT(log.lines(), ElementsAre("cairnvault::utils|info|df status code = exit status: 0"));
}

// The place in the data line decides the field: name, total, used, available, share used. Members
// of `DiskSpace` stand in another order, so the expected values below do not read left to right
// like the output. A place that the line does not reach stays without a value, except the disk
// name, which becomes an empty string.
TEST(DiskSpace, FieldsOfTheDataLine) {
  const std::string header = "Filesystem      Size  Used Avail Use% Mounted on\n";
  const std::optional<std::string> none;
  struct Case {
    std::string name, output;
    DiskSpace expected;  // used, avail, total, disk_name, used_percent
  };
  // A run of blanks parts two fields once, whether it holds spaces, tabs or a no-break space. A
  // blank at the start leaves an empty first field and shifts the rest: the name becomes "", the
  // total "/dev/sdb1" and the share used "520G". A blank at the end likewise makes the share an
  // empty text rather than no value. All percent signs at the end go, so "4%%%" gives "4".
  const Case cases[] = {
      {"full line",
       header + "/dev/sdb1 1.8T 1.2T 520G 70% /srv\n",
       {"1.2T", "520G", "1.8T", "/dev/sdb1", "70"}},
      {"header only", header, {none, none, none, "", none}},
      {"nothing", "", {none, none, none, "", none}},
      {"three fields", header + "/dev/sdb1 1.8T 1.2T\n", {"1.2T", none, "1.8T", "/dev/sdb1", none}},
      {"leading blanks",
       header + "  /dev/sdb1 1.8T 1.2T 520G 70% /srv\n",
       {"1.8T", "1.2T", "/dev/sdb1", "", "520G"}},
      {"tabs, no-break space, CR LF",
       header + "fs\t1K \xC2\xA0 2K\t\t3K 4%%%\r\n",
       {"2K", "3K", "1K", "fs", "4"}},
      {"trailing blank", header + "fs 1 2 3\t\n", {"2", "3", "1", "fs", ""}},
      {"no line feed at the end", header + "fs 1 2 3 9% /", {"2", "3", "1", "fs", "9"}},
      {"only the first data line", header + "a 1 2 3 4% /\nb 5 6 7 8% /x\n", {"2", "3", "1", "a", "4"}},
  };
  TempDir dir;
  const fs::path df = dir / "df";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is written anew for each row under the same name, so a single path serves the
    // whole table.
    write_script(df, c.output);
    auto space = run_task(disk_space_using(df, "/srv/backups"));
    ASSERT_TRUE(space) << space.error().text;
    EXPECT_EQ(*space, c.expected);
  }
  // The record holds the arguments of one run, though nine were made. With -P df keeps each file
  // system on one line, which the reading of a single data line relies on; -h gives sizes such as
  // 1.2T. The path is copied first because += would change it in place.
  EXPECT_EQ(read_file(fs::path(df) += ".args"), "-Ph\n/srv/backups\n");
}

// A bad ending of df does not turn output that can be read into an error.
TEST(DiskSpace, ExitStatusIsOnlyLogged) {
  // The first text is shell code run after the output is printed. "kill -9 $$" makes the shell
  // kill itself, so the status names a signal instead of an exit code.
  const std::pair<std::string, std::string> cases[] = {
      {"exit 3", "cairnvault::utils|info|df status code = exit status: 3"},
      {"kill -9 $$", "cairnvault::utils|info|df status code = signal: 9 (SIGKILL)"},
  };
  TempDir dir;
  for (const auto& [ending, line] : cases) {
    SCOPED_TRACE(ending);
    write_script(dir / "df", "H\nfs 1 2 3 4% /\n", ending);
    LogCapture log({&logs::utils()});
    auto space = run_task(disk_space_using(dir / "df", dir.path()));
    ASSERT_TRUE(space) << space.error().text;
    // The data line was printed before the script ended, so it is parsed as usual after exit 3 and
    // after the signal alike.
    EXPECT_EQ(space->disk_name, "fs");
    EXPECT_THAT(log.lines(), ElementsAre(line));
  }
}

// df gives way like find: the lowest CPU class, nice 10, the idle I/O class.
TEST(DiskSpace, DfRunsAtBackgroundPriority) {
  TempDir dir;
  // Its disk's name tells its nice value, scheduling policy and I/O class.
  write_file(
      dir / "df",
      "#!/bin/sh\necho H\necho \"$(cut -d' ' -f19,41 /proc/$$/stat | tr ' ' /)/$(ionice) 1 2 3 4% /\"\n");
  fs::permissions(dir / "df", fs::perms::owner_all);
  auto space = run_task(disk_space_using(dir / "df", dir.path()));
  ASSERT_TRUE(space) << space.error().text;
  EXPECT_EQ(space->disk_name, "10/5/idle");
}

TEST(DiskSpace, Failures) {
  TempDir dir;
  // The bytes FF and FE cannot occur in UTF-8, so the name field spoils the data line.
  write_script(dir / "df", "H\n\xFF\xFE 1 2 3 4% /\n");
  // This file exists but gets no execute permission, which sets it apart from the missing program:
  // error 13 instead of error 2.
  write_file(dir / "plain", "#!/bin/sh\n");
  struct Case {
    std::string name, program;
    fs::path directory;
    std::string error;
  };
  // The rows fail at different steps: the first two when the program is started, the third when
  // the path is turned into text, the last when the output is read. The directory of the third row
  // is never made, as the query does not get as far as needing it.
  const Case cases[] = {
      {"program missing", (dir / "no-df").native(), dir.path(), "No such file or directory (os error 2)"},
      {"program not executable", (dir / "plain").native(), dir.path(), "Permission denied (os error 13)"},
      {"path not UTF-8", "/usr/bin/df", dir / "\xFF", "Unable to convert path buf to str"},
      {"data line not UTF-8", (dir / "df").native(), dir.path(), "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log({&logs::utils()});
    auto space = run_task(disk_space_using(c.program, c.directory));
    ASSERT_FALSE(space);
    EXPECT_EQ(space.error().text, c.error);
    EXPECT_THAT(log.lines(), IsEmpty());  // nothing waited for, nothing logged
  }
}

// backup/ holds: a (10 bytes), sub/b (20 bytes), sub/deeper/empty/, link -> a, pair1 and pair2 (one file of
// 7 bytes with two names).
class CountSize : public ::testing::Test {
 protected:
  // The sizes differ so that a wrong total tells which file was counted or missed. The symbolic
  // link would add 1 byte for its own text or 10 for its target.
  void SetUp() override {
    fs::create_directories(dir / "backup/sub/deeper/empty");
    fs::create_directories(dir / "empty");
    write_file(dir / "backup/a", std::string(10, 'a'));
    write_file(dir / "backup/sub/b", std::string(20, 'b'));
    write_file(dir / "backup/pair1", std::string(7, 'p'));
    // Both names belong to one file, whose link count is now 2. That count is what the hard link
    // cases turn on.
    fs::create_hard_link(dir / "backup/pair1", dir / "backup/pair2");
    fs::create_symlink("a", dir / "backup/link");
  }
  TempDir dir;
};

TEST_F(CountSize, RealFindCountsRegularFiles) {
  struct Case {
    std::string tree;
    bool skip_hardlinks;
    std::int64_t total;
  };
  // Without skipping, each name of the pair counts: 10 + 20 + 7 + 7 = 44. With skipping, neither
  // does, since both names show a link count of 2; the total is 30, not 37. Empty trees give 0
  // rather than an error.
  const Case cases[] = {
      {"backup", false, 10 + 20 + 7 + 7},
      {"backup", true, 10 + 20},
      {"backup/sub", false, 20},
      {"empty", false, 0},
      {"empty", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree + (c.skip_hardlinks ? " skipping hard links" : ""));
    LogCapture log({&logs::utils()});
    // The query gets a directory that is already open, not a path to look up.
    auto total = run_task(fs_count_size(opened(dir / c.tree), c.skip_hardlinks));
    ASSERT_TRUE(total) << total.error().text;
    EXPECT_EQ(*total, c.total);
    EXPECT_THAT(log.lines(), ElementsAre("cairnvault::utils|info|find status code = exit status: 0"));
  }
}

TEST_F(CountSize, ArgumentsAndNumberParsing) {
  fs::create_directory(dir / "bin");
  write_script(dir / "bin/find",
               "10\n20\nnot a number\n+5\n-3\n 7\n8 \n1 2\n+-4\n0x10\n\n99999999999999999999\n-\n30",
               "exit 1");
  PathOverride path(dir / "bin");
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    LogCapture log({&logs::utils()});
    auto total = run_task(fs_count_size(opened(dir / "backup/sub"), skip));
    ASSERT_TRUE(total) << total.error().text;
    EXPECT_EQ(*total, 10 + 20 + 5 - 3 + 30);
    // find walks "." from inside the directory: the daemon never hands it the path again. The node's own
    // names (a removed backup waiting beside its name, a marker) are pruned before anything is counted.
    const std::string pruned =
        ".\n(\n-name\n.cairnvault-removed-*\n-o\n-name\n.cairnvault-volume-id\n-o\n-name\n.cairnvault-"
        "removals\n)"
        "\n-prune\n-o\n";
    EXPECT_EQ(read_file(dir / "bin/find.args"),
              pruned + (skip ? "-type\nf\n-links\n1\n-printf\n%s\n\n" : "-type\nf\n-printf\n%s\n\n"));
    EXPECT_EQ(read_file(dir / "bin/find.cwd"), (dir / "backup/sub").native() + "\n");
    EXPECT_THAT(log.lines(), ElementsAre("cairnvault::utils|info|find status code = exit status: 1"));
  }
}

TEST_F(CountSize, Failures) {
  fs::create_directory(dir / "bin");
  // The byte C3 opens a two-byte character that the line feed breaks off. Unlike a line that is no
  // number, this fails the whole query, the 10 before it included.
  write_script(dir / "bin/find", "10\n\xC3\n20\n");
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "bin").native(), "stream did not contain valid UTF-8"},
      {(dir / "nothing-here").native(), "No such file or directory (os error 2)"},
  };
  // The second search path holds no find at all, so starting it fails. Neither case gets as far as
  // logging a status.
  for (const auto& [search_path, error] : cases) {
    SCOPED_TRACE(search_path);
    PathOverride path(search_path);
    LogCapture log({&logs::utils()});
    auto total = run_task(fs_count_size(opened(dir / "backup"), false));
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().text, error);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  // This directory exists and can be opened, so the error comes from its name and not from a
  // failed open.
  fs::create_directory(dir / "\xFF");
  auto total = run_task(fs_count_size(opened(dir / "\xFF"), false));
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().text, "Unable to convert path buf to str");
}

// base/ holds: docs/a.txt, docs/sub/, empty/, file.txt, linkdir -> docs, dangling -> nowhere, fifo,
// absolute -> <absolute path of base/docs>, up -> ..
class ListDirectory : public ::testing::Test {
 protected:
  // The links differ in where they lead: linkdir stays beneath base, dangling leads nowhere, up
  // leaves base, and absolute reaches docs by starting again from the root.
  void SetUp() override {
    fs::create_directories(dir / "base/docs/sub");
    fs::create_directories(dir / "base/empty");
    write_file(dir / "base/docs/a.txt", "a");
    write_file(dir / "base/file.txt", "f");
    fs::create_directory_symlink("docs", dir / "base/linkdir");
    fs::create_symlink("nowhere", dir / "base/dangling");
    fs::create_directory_symlink(dir / "base/docs", dir / "base/absolute");
    fs::create_directory_symlink("..", dir / "base/up");
    // The fifo stands for entries that are neither regular files nor directories; they are listed
    // as files.
    ASSERT_EQ(mkfifo((dir / "base/fifo").c_str(), 0600), 0);
  }
  TempDir dir;
};

TEST_F(ListDirectory, NamesAndKinds) {
  // Names start with a slash unless the relative path is empty or ends in one: "docs" gives
  // "/a.txt", "docs/" gives "a.txt". A link takes the kind of its target, so absolute and up show
  // as directories although they cannot be listed themselves. A dangling link shows as a file.
  const std::pair<std::string, std::vector<FileTypes>> cases[] = {
      {"",
       {D("docs"), D("empty"), F("file.txt"), D("linkdir"), F("dangling"), F("fifo"), D("absolute"),
        D("up")}},
      {"docs", {F("/a.txt"), D("/sub")}},
      {"docs/", {F("a.txt"), D("sub")}},
      {"linkdir", {F("/a.txt"), D("/sub")}},
      {"docs/sub/..", {F("/a.txt"), D("/sub")}},
      {"empty", {}},
  };
  for (const auto& [relative, entries] : cases) {
    SCOPED_TRACE(relative);
    auto listing = list_directory(opened(dir / "base"), relative);
    ASSERT_TRUE(listing) << listing.error().text;
    // Directory entries come in no fixed order.
    EXPECT_THAT(*listing, UnorderedElementsAreArray(entries));
  }
}

TEST_F(ListDirectory, Failures) {
  // The path "docs/../up/base" ends at base again but is refused, because it leaves base on the
  // way. The last row needs its length of 8 spelled out: built from the literal alone, the string
  // would stop at the NUL byte and name docs, which can be listed.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "Directory is not inside the base one!"},
      {"..", "Directory is not inside the base one!"},
      {dir.str(), "Directory is not inside the base one!"},
      {"file.txt", "Not a directory (os error 20)"},
      {"missing", "No such file or directory (os error 2)"},
      {"dangling", "No such file or directory (os error 2)"},
      // Links are followed only while they stay beneath the listed backup.
      {"absolute", "Directory is not inside the base one!"},
      {"up", "Directory is not inside the base one!"},
      {"docs/../up/base", "Directory is not inside the base one!"},
      {std::string("docs\0sub", 8), "file name contained an unexpected NUL byte"},
  };
  for (const auto& [relative, error] : cases) {
    SCOPED_TRACE(relative);
    auto listing = list_directory(opened(dir / "base"), relative);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().text, error);
  }
}

TEST(ListRoot, SlashIsInsideTheRootItself) {
  // Elsewhere "/" lies outside the base; here the base is the root, so the same path is accepted.
  auto listing = list_directory(opened("/"), "/");
  ASSERT_TRUE(listing) << listing.error().text;
  EXPECT_THAT(*listing, Contains(D("tmp")));
}

// What a listing holds, as it tells `may_hold`, is what its entries hold (listing_entry_bytes of each, with
// room made for all of them at the start): names short enough to stay inside their string, names at the
// edge of it and long ones, listed bare or after a slash.
TEST(ListingGrowth, TellsWhatTheListingHolds) {
  TempDir dir;
  fs::create_directories(dir / "base/list");
  std::size_t holds = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = std::to_string(i) + std::string(1 + (i % 60), 'n');
    write_file(dir / "base/list" / name, "");
    holds += listing_entry_bytes(name.size() + 1);  // each name follows a slash
  }
  for (const std::string relative : {"list", "list/"}) {
    SCOPED_TRACE(relative);
    std::vector<std::size_t> asked;
    const ListingGrowth growth{3000, [&](std::size_t bytes) {
                                 asked.push_back(bytes);
                                 return true;
                               }};
    auto listing = list_directory(opened(dir / "base"), relative, growth);
    ASSERT_TRUE(listing) << listing.error().text;
    ASSERT_EQ(listing->size(), 3000u);
    // Asked as it grows (every 1024 entries) and at the end, never less than before.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    EXPECT_LE(asked.back(), holds);
    EXPECT_GE(asked.back(), holds * 9 / 10);
  }
}

// The estimate reads the directory's size alone. Below 1024 entries' worth it counts 1024; on ext4 and xfs
// the size of a directory of names of 40 bytes comes close to what its listing holds (on other file
// systems only the growth corrects it).
TEST(ListingEstimate, FromTheDirectorysSize) {
  TempDir dir;
  fs::create_directories(dir / "base/empty");
  fs::create_directories(dir / "base/list");
  constexpr std::size_t kEntries = 20'000;
  for (std::size_t i = 0; i < kEntries; ++i) {
    write_file(dir / "base/list" / fmt::format("entry-{:09d}-", i).append(26, 'x'), "");
  }
  const std::size_t floor = 1024;
  auto empty = estimate_listing(opened(dir / "base"), "empty");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(empty->entries, floor);
  EXPECT_EQ(empty->bytes, floor * listing_entry_bytes(41));

  auto estimate = estimate_listing(opened(dir / "base"), "list");
  ASSERT_TRUE(estimate) << estimate.error().text;
  EXPECT_EQ(estimate->bytes, estimate->entries * listing_entry_bytes(41));
  EXPECT_GT(estimate->entries, floor);
  struct statfs system;
  ASSERT_EQ(::statfs((dir / "base/list").c_str(), &system), 0);
  if (system.f_type == EXT4_SUPER_MAGIC || system.f_type == XFS_SUPER_MAGIC) {
    EXPECT_GE(estimate->entries, kEntries * 9 / 10);
    EXPECT_LE(estimate->entries, kEntries * 3 / 2);
  }
  for (const std::string relative : {"missing", "../base"}) {
    SCOPED_TRACE(relative);
    EXPECT_FALSE(estimate_listing(opened(dir / "base"), relative));
  }
}

TEST(ListingEstimate, AListingRefusedMoreRoomStops) {
  TempDir dir;
  fs::create_directories(dir / "base/list");
  // More than 2048 entries are needed, or the second request would be the one at the end and would
  // not show that reading stops early.
  for (int i = 0; i < 2500; ++i) write_file(dir / "base/list" / std::to_string(i), "");
  int asked = 0;
  // The first request is granted and the second refused.
  const ListingGrowth growth{0, [&](std::size_t) { return ++asked < 2; }};
  auto listing = list_directory(opened(dir / "base"), "list", growth);
  ASSERT_FALSE(listing);
  EXPECT_EQ(asked, 2);  // at 1024 entries, then refused at 2048: nothing more read
}

}  // namespace
}  // namespace cairnvault::utils
