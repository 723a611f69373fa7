// df, find and the directory listing, run for real on trees made here. A stand-in df (a shell script) is
// used only for output that no real df prints; a stand-in find only for output and statuses that a real
// find cannot be made to give in a test.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "cairnshared/storage/config.h"
#include "logging.h"
#include "storage_requests.h"
#include "unit/log_capture.h"
#include "unit/run_task.h"
#include "unit/temp_dir.h"
#include "utils.h"

namespace cairnvault::utils {
namespace {

using cairnshared::DiskSpace;
using cairnshared::FileTypes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The stream is a temporary, so the file is flushed and closed before this returns. Scripts
// written here can therefore be run at once. An existing file is replaced, and no execute bit is
// set.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A shell script at `path` that records its arguments in `path`.args and its working directory in
// `path`.cwd, prints `output` exactly, and ends with `ending` (e.g. "exit 3", "kill -9 $$").
void write_script(const fs::path& path, std::string_view output, std::string_view ending = "exit 0") {
  // The output goes into a file of its own, so the shell never parses it: bytes such as %, quotes
  // or invalid UTF-8 come out unchanged, and no line feed is added at the end.
  write_file(fs::path(path) += ".out", output);
  // Each argument is written followed by a line feed, so an argument that itself ends in one shows
  // up as an extra blank line. cat is named by its full path because PATH may hold nothing but
  // this script's directory. The path stands in single quotes, so it must not contain one. Both
  // records are overwritten on every run.
  write_file(path, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}.args'\npwd > '{0}.cwd'\n"
                               "/bin/cat '{0}.out'\n{1}\n",
                               path.native(), ending));
  // Without this the script could not be started, since write_file leaves it without execute
  // permission; the "program not executable" case relies on exactly that.
  fs::permissions(path, fs::perms::owner_all);
}

// A file that cannot be opened reads as an empty string, so a record that was never written shows
// up as a failed comparison, not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The directory opened as the request handling opens it; an fd of -1 when it cannot be.
OpenedPath opened(const fs::path& directory) {
  // O_PATH gives a handle that names the directory without opening it for reading. O_CLOEXEC keeps
  // this descriptor from being inherited by programs started later.
  return OpenedPath{UniqueFd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), directory};
}

// PATH set to one directory for the life of the object, so that "find" means the script put there.
class PathOverride {
 public:
  // The old value is copied before PATH is changed, because the pointer from getenv need not stay
  // valid after setenv.
  explicit PathOverride(const fs::path& directory) : saved_(getenv("PATH")) {
    setenv("PATH", directory.c_str(), 1);
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so later
  // tests find the real PATH again.
  ~PathOverride() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// The values depend on the machine, so only their presence is checked, along with the removal of
// the percent sign and the one log line.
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
  EXPECT_THAT(log.lines(), ElementsAre("cairnvault::utils|info|df status code = exit status: 0"));
}

// Pins down how the second line of output is split: runs of blanks separate the fields, and their
// position alone decides their meaning.
TEST(DiskSpace, FieldsOfTheDataLine) {
  const std::string header = "Filesystem      Size  Used Avail Use% Mounted on\n";
  const std::optional<std::string> none;
  struct Case {
    std::string name, output;
    DiskSpace expected;  // used, avail, total, disk_name, used_percent
  };
  // A field that is not there is nullopt, except disk_name, which becomes an empty string. Leading
  // blanks count as an empty first field and shift the rest: disk_name is "", total is "/dev/sdb1"
  // and used_percent is "520G". A blank at the end likewise gives a used_percent that is present
  // but empty. Every trailing percent sign goes, so "4%%%" becomes "4", and a no-break space
  // separates like any other blank.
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
    write_script(df, c.output);
    auto space = run_task(disk_space_using(df, "/srv/backups"));
    ASSERT_TRUE(space) << space.error().text;
    EXPECT_EQ(*space, c.expected);
  }
  // Read after the loop, so this is the record of the last run. The directory is passed as an
  // argument of its own, and the scripted df never looks at it.
  EXPECT_EQ(read_file(fs::path(df) += ".args"), "-Ph\n/srv/backups\n");
}

TEST(DiskSpace, ExitStatusIsOnlyLogged) {
  // In the second case the shell kills itself only after cat has printed everything, so the output
  // is complete and still parsed although the process died by a signal.
  const std::pair<std::string, std::string> cases[] = {
      {"exit 3", "cairnvault::utils|info|df status code = exit status: 3"},
      {"kill -9 $$", "cairnvault::utils|info|df status code = signal: 9 (SIGKILL)"},
  };
  TempDir dir;
  for (const auto& [ending, line] : cases) {
    SCOPED_TRACE(ending);
    write_script(dir / "df", "H\nfs 1 2 3 4% /\n", ending);
    // A fresh capture for each round, so that exactly one line is expected and nothing carries
    // over from the round before.
    LogCapture log({&logs::utils()});
    auto space = run_task(disk_space_using(dir / "df", dir.path()));
    ASSERT_TRUE(space) << space.error().text;
    EXPECT_EQ(space->disk_name, "fs");
    EXPECT_THAT(log.lines(), ElementsAre(line));
  }
}

TEST(DiskSpace, Failures) {
  TempDir dir;
  // The first line is valid and the bad bytes stand in the data line, so the program starts
  // normally and the failure comes from reading its output.
  write_script(dir / "df", "H\n\xFF\xFE 1 2 3 4% /\n");
  write_file(dir / "plain", "#!/bin/sh\n");
  struct Case {
    std::string name, program;
    fs::path directory;
    std::string error;
  };
  // These failures arise at different stages: starting the program, turning the directory into
  // text, and reading the output. In the third case df itself exists, so the only thing wrong is
  // the directory's name.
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
  void SetUp() override {
    fs::create_directories(dir / "backup/sub/deeper/empty");
    fs::create_directories(dir / "empty");
    write_file(dir / "backup/a", std::string(10, 'a'));
    write_file(dir / "backup/sub/b", std::string(20, 'b'));
    write_file(dir / "backup/pair1", std::string(7, 'p'));
    // Both names now have a link count of 2, so a search for files with one link drops both of
    // them, not just the second.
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
  // Without skipping, the shared 7 bytes count once per name: 10 + 20 + 7 + 7 = 44. With skipping,
  // neither name counts, which leaves 30. The symbolic link adds nothing in either case, and a
  // tree without files gives 0, not an error.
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
    // The opened directory is a temporary that lives to the end of the full expression. run_task
    // finishes the coroutine within it, so the descriptor stays open for the whole count.
    auto total = run_task(fs_count_size(opened(dir / c.tree), c.skip_hardlinks));
    ASSERT_TRUE(total) << total.error().text;
    EXPECT_EQ(*total, c.total);
    EXPECT_THAT(log.lines(), ElementsAre("cairnvault::utils|info|find status code = exit status: 0"));
  }
}

TEST_F(CountSize, ArgumentsAndNumberParsing) {
  fs::create_directory(dir / "bin");
  // Only lines that are a whole decimal number with at most one sign count: 10, 20, +5, -3 and the
  // last 30, which has no line feed, for a total of 62. Blanks around a number, a hexadecimal
  // form, a lone sign, an empty line and a value too large for 64 bits are passed over without an
  // error. The exit status of 1 does not spoil the result either.
  write_script(dir / "bin/find",
               "10\n20\nnot a number\n+5\n-3\n 7\n8 \n1 2\n+-4\n0x10\n\n99999999999999999999\n-\n30",
               "exit 1");
  PathOverride path(dir / "bin");
  // The script prints the same numbers whatever it is asked, so the total stays equal in both
  // rounds and only the recorded arguments differ. The format argument ends in a real line feed,
  // hence the two at the end of the expected record.
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    LogCapture log({&logs::utils()});
    auto total = run_task(fs_count_size(opened(dir / "backup/sub"), skip));
    ASSERT_TRUE(total) << total.error().text;
    EXPECT_EQ(*total, 10 + 20 + 5 - 3 + 30);
    // find walks "." from inside the directory: the daemon never hands it the path again.
    EXPECT_EQ(read_file(dir / "bin/find.args"),
              skip ? ".\n-type\nf\n-links\n1\n-printf\n%s\n\n" : ".\n-type\nf\n-printf\n%s\n\n");
    // The records are found next to the script, not in the counted directory, because the script
    // writes them by absolute path.
    EXPECT_EQ(read_file(dir / "bin/find.cwd"), (dir / "backup/sub").native() + "\n");
    EXPECT_THAT(log.lines(), ElementsAre("cairnvault::utils|info|find status code = exit status: 1"));
  }
}

TEST_F(CountSize, Failures) {
  fs::create_directory(dir / "bin");
  // A lone 0xC3 begins a two-byte UTF-8 sequence that the line feed breaks off. Unlike a line that
  // is merely no number, this fails the whole count, even with valid lines around it.
  write_script(dir / "bin/find", "10\n\xC3\n20\n");
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "bin").native(), "stream did not contain valid UTF-8"},
      {(dir / "nothing-here").native(), "No such file or directory (os error 2)"},
  };
  for (const auto& [search_path, error] : cases) {
    SCOPED_TRACE(search_path);
    // Lives for one round only, so each round saves and restores the real PATH. In the second
    // round the directory does not exist, and so no find can be found.
    PathOverride path(search_path);
    LogCapture log({&logs::utils()});
    auto total = run_task(fs_count_size(opened(dir / "backup"), false));
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().text, error);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  // The directory really exists and can be opened, so the error below comes from its name and not
  // from a missing path.
  fs::create_directory(dir / "\xFF");
  auto total = run_task(fs_count_size(opened(dir / "\xFF"), false));
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().text, "Unable to convert path buf to str");
}

// base/ holds: docs/a.txt, docs/sub/, empty/, file.txt, linkdir -> docs, dangling -> nowhere, fifo,
// absolute -> <absolute path of base/docs>, up -> ..
class ListDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "base/docs/sub");
    fs::create_directories(dir / "base/empty");
    write_file(dir / "base/docs/a.txt", "a");
    write_file(dir / "base/file.txt", "f");
    fs::create_directory_symlink("docs", dir / "base/linkdir");
    fs::create_symlink("nowhere", dir / "base/dangling");
    // This target lies inside base, but the link spells it as an absolute path; Failures expects
    // it to be refused all the same.
    fs::create_directory_symlink(dir / "base/docs", dir / "base/absolute");
    fs::create_directory_symlink("..", dir / "base/up");
    // A fatal failure in SetUp keeps the test body from running, so no listing is checked against
    // an incomplete tree.
    ASSERT_EQ(mkfifo((dir / "base/fifo").c_str(), 0600), 0);
  }
  TempDir dir;
};

FileTypes D(std::string name) {
  return {FileTypes::Kind::Dir, std::move(name)};
}
FileTypes F(std::string name) {
  return {FileTypes::Kind::File, std::move(name)};
}

TEST_F(ListDirectory, NamesAndKinds) {
  // The names are what follows the requested text: "docs" gives "/a.txt", while "docs/" gives
  // "a.txt". Links to directories count as directories, even "absolute" and "up", which cannot be
  // entered. A dangling link and a fifo count as files.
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
    // The system gives directory entries in no fixed order, so only the set is compared.
    EXPECT_THAT(*listing, UnorderedElementsAreArray(entries));
  }
}

TEST_F(ListDirectory, Failures) {
  // "docs/../up/base" ends inside base again but is refused because it leaves it on the way. The
  // last entry needs its explicit length of 8: built from the literal alone, the string would end
  // at the NUL and become "docs", which lists without an error.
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

// The same "/" that is refused for base is accepted here, since nothing lies outside the root. The
// request ends in a slash, so the name comes back as "tmp" without one.
TEST(ListRoot, SlashIsInsideTheRootItself) {
  auto listing = list_directory(opened("/"), "/");
  ASSERT_TRUE(listing) << listing.error().text;
  EXPECT_THAT(*listing, Contains(D("tmp")));
}

// The request handling around the queries. backup/ holds m1/d7/ with a (10 bytes) and one 7-byte file
// under two names; backup/m1/out links to outside/. The "find" on PATH leaves a mark and runs the real one.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "backup/m1/d7");
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "bin");
    write_file(dir / "backup/m1/d7/a", std::string(10, 'a'));
    write_file(dir / "backup/m1/d7/pair1", std::string(7, 'p'));
    fs::create_hard_link(dir / "backup/m1/d7/pair1", dir / "backup/m1/d7/pair2");
    // Far larger than everything in the backup, so a count that followed the link out of it would
    // be off by 1000.
    write_file(dir / "outside/big", std::string(1000, 'o'));
    fs::create_directory_symlink(dir / "outside", dir / "backup/m1/out");
    // The real find is started by its full path, so this script does not call itself through PATH.
    // exec hands the process over to it, and its output and exit status reach the caller
    // unchanged.
    write_file(dir / "bin/find",
               fmt::format("#!/bin/sh\n: > '{}'\nexec /usr/bin/find \"$@\"\n", marker().native()));
    fs::permissions(dir / "bin/find", fs::perms::owner_all);
    config.backup_dir = (dir / "backup").native();
  }
  // Lies outside backup/, so the mark itself never adds to a size or shows up in a listing.
  fs::path marker() const { return dir / "find-started"; }

  TempDir dir;
  cairnshared::Config config;
};

TEST_F(Requests, BackupSize) {
  using cairnshared::failure;
  using cairnshared::success;
  const std::string outside = "Directory is not in the backup dir!";
  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    std::string module, backup;
    bool skip_hardlinks;
    cairnshared::ValueResult<std::int64_t> reply;
    std::vector<std::string> log;  // of the root target
    bool find_started;
  };
  // Both 24s are 10 + 7 + 7: with empty names the whole backup directory is counted, and the 1000
  // bytes behind "out" stay out because the link is not followed. A path that leads outside is
  // refused without a log line, while a missing one is logged as an error. Neither gets as far as
  // starting find.
  const Case cases[] = {
      {"m1", "d7", false, success<std::int64_t>(24), {}, true},
      {"m1", "d7", true, success<std::int64_t>(10), {}, true},
      {"", "", false, success<std::int64_t>(24), {}, true},
      {"m1",
       "missing",
       false,
       failure<std::int64_t>(missing),
       {"cairnvault|error|Unable to count backup! error = " + missing},
       false},
      {"m1", "../../outside", false, failure<std::int64_t>(outside), {}, false},
      {"m1", (dir / "outside").native(), false, failure<std::int64_t>(outside), {}, false},
      {"m1", "out", false, failure<std::int64_t>(outside), {}, false},
  };
  PathOverride path(dir / "bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " | " + c.backup);
    // Clears the mark of the previous case, which would otherwise make a refused request look as
    // if it had started find. Removing a file that is not there is no error.
    fs::remove(marker());
    LogCapture log({&logs::main()});
    auto reply = run_task(handle_backup_size(config, {{c.module, c.backup}, c.skip_hardlinks}));
    EXPECT_EQ(reply.result, c.reply);
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(fs::exists(marker()), c.find_started);
  }
}

TEST_F(Requests, ListBackup) {
  using Listing = std::vector<FileTypes>;
  using cairnshared::failure;
  using cairnshared::success;
  const std::string outside = "Directory is not in the backup dir!";
  const std::string missing = "No such file or directory (os error 2)";
  const std::string not_inside = "Directory is not inside the base one!";
  struct Case {
    std::string module, backup, path;
    cairnshared::ValueResult<Listing> reply;
    std::vector<std::string> log;
  };
  // Where "out" stands decides the answer. As the backup it is refused as outside the backup
  // directory, with no log line; as the path within a backup it fails in the listing, with another
  // text and a logged error. In the same way "d7" as the backup gives "a", but as the path gives
  // "/a".
  const Case cases[] = {
      {"m1", "", "", success(Listing{D("d7"), D("out")}), {}},
      {"m1", "d7", "", success(Listing{F("a"), F("pair1"), F("pair2")}), {}},
      {"m1", "", "d7", success(Listing{F("/a"), F("/pair1"), F("/pair2")}), {}},
      {"m1", "/etc", "", failure<Listing>(outside), {}},
      {"..", "", "", failure<Listing>(outside), {}},
      {"m1", "out", "", failure<Listing>(outside), {}},
      {"m1",
       "d7",
       "/",
       failure<Listing>(not_inside),
       {"cairnvault|error|Unable to list backup! error = " + not_inside}},
      {"m1",
       "",
       "out",
       failure<Listing>(not_inside),
       {"cairnvault|error|Unable to list backup! error = " + not_inside}},
      {"m1",
       "missing",
       "",
       failure<Listing>(missing),
       {"cairnvault|error|Unable to list backup! error = " + missing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " | " + c.backup + " | " + c.path);
    LogCapture log({&logs::main()});
    auto reply = handle_list_backup(config, {{c.module, c.backup}, c.path});
    // Index 1 is the success alternative. Its entries are compared without regard to order, while
    // a failure must match exactly. The ASSERT comes first because std::get<1> throws on a failure
    // reply.
    if (c.reply.index() == 1) {
      ASSERT_EQ(reply.result.index(), 1u);
      EXPECT_THAT(std::get<1>(reply.result), UnorderedElementsAreArray(std::get<1>(c.reply)));
    } else {
      EXPECT_EQ(reply.result, c.reply);
    }
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST_F(Requests, StorageInfo) {
  LogCapture log({&logs::main()});
  auto reply = run_task(handle_storage_info(config));
  ASSERT_EQ(reply.result.index(), 1u);
  EXPECT_TRUE(std::get<1>(reply.result).avail.has_value());
  EXPECT_THAT(log.lines(), IsEmpty());

  // The capture above is still active and was empty until now, so the one line expected below
  // belongs to this second request. The reply carries the bare error text; only the log adds what
  // was being attempted.
  config.backup_dir = "/srv/\xFF";
  reply = run_task(handle_storage_info(config));
  EXPECT_EQ(reply.result, cairnshared::failure<DiskSpace>("Unable to convert path buf to str"));
  EXPECT_THAT(
      log.lines(),
      ElementsAre("cairnvault|error|Unable to get disk info! error = Unable to convert path buf to str"));
}

}  // namespace
}  // namespace cairnvault::utils
