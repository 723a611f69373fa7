// The ACL lookup on real SQLite files made here, and the GetAlc handling around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "cairnshared/acl/schema.h"
#include "cairnshared/sqlite.h"
#include "logging/logging.h"
#include "requests/alc.h"
#include "runtime/unique_fd.h"
#include "unit/guarded.h"
#include "unit/log_capture.h"
#include "unit/run_task.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;
using cairnshared::AclMap;
using ::testing::ElementsAre;

const std::string kMultiLineAcl =
    "O:BAG:SYD:(A;;FA;;;SY)\n(A;;0x1200a9;;;BU)\r\n\"quoted\" 'single' \xC3\xBC\xE2\x82\xAC\t";
const std::string kUnicodePath = "C:\\Users\\J\xC3\xBCrgen\\\xE6\x97\xA5\xE8\xA8\x98.txt";

cairnshared::sqlite::Connection open_db(const fs::path& path) {
  auto db = cairnshared::sqlite::Connection::open(path.native());
  if (!db) throw std::runtime_error(db.error().text);
  return std::move(*db);
}

void make_acl_db(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& rows) {
  auto db = open_db(path);
  if (!db.execute(std::string(cairnshared::acl::kWindowAclSchema))) throw std::runtime_error("schema");
  for (const auto& [file, acl] : rows) {
    auto insert = db.prepare("INSERT INTO windows_acl (path, acl) VALUES (?, ?)");
    if (!insert || !insert->bind(1, file) || !insert->bind(2, acl) || !insert->step()) {
      throw std::runtime_error("insert");
    }
  }
}

// How many "?" one statement may hold in this build of SQLite.
std::size_t variable_limit() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const int limit = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  sqlite3_close(db);
  return static_cast<std::size_t>(limit);
}

// get_acl of the file at `path`, opened here as the GetAlc handling opens it.
cairnshared::Result<AclMap> get_acl_at(const fs::path& path, const std::vector<std::string>& paths) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(cairnshared::os_error(errno));
  return get_acl(file.get(), cairnshared::TextList(paths));
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AclQuery, OnePlaceholderPerPathOrNoRows) {
  const std::string select = "SELECT `windows_acl`.`path`, `windows_acl`.`acl` FROM `windows_acl` WHERE ";
  EXPECT_EQ(acl_query(0), select + "1=0");
  EXPECT_EQ(acl_query(1), select + "`windows_acl`.`path` IN (?)");
  EXPECT_EQ(acl_query(2), select + "`windows_acl`.`path` IN (?, ?)");
}

TEST(GetAcl, RowsForTheRequestedPathsOnly) {
  TempDir dir;
  const fs::path db = dir / "acl.sqlite3";
  make_acl_db(db, {{"a", "acl of a"},
                   {"b", "acl of b"},
                   {"Dir\\File.txt", "windows style"},
                   {kUnicodePath, kMultiLineAcl}});
  const std::pair<std::vector<std::string>, AclMap> cases[] = {
      {{"a", "c", "a"}, {{"a", "acl of a"}}},
      {{}, {}},
      {{"dir\\file.txt", "Dir/File.txt", "Dir\\File.txt "}, {}},
      {{"Dir\\File.txt", "b"}, {{"Dir\\File.txt", "windows style"}, {"b", "acl of b"}}},
      {{kUnicodePath}, {{kUnicodePath, kMultiLineAcl}}},
  };
  for (const auto& [paths, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(paths));
    auto acls = get_acl_at(db, paths);
    ASSERT_TRUE(acls) << acls.error().text;
    EXPECT_EQ(*acls, expected);
  }
}

TEST(GetAcl, FailuresCarrySqliteMessagesAndLeaveFilesAlone) {
  TempDir dir;
  {
    auto other = open_db(dir / "other-table.sqlite3");
    ASSERT_TRUE(other.execute("CREATE TABLE something (x text)"));
  }
  std::ofstream(dir / "not-a-db.sqlite3") << std::string(4096, 'n');
  make_acl_db(dir / "acl.sqlite3", {{"a", "acl of a"}});

  const std::vector<std::string> too_many(variable_limit() + 1, "p");
  struct Case {
    std::string name;
    fs::path database;
    std::vector<std::string> paths;
    std::string error;
  };
  const Case cases[] = {
      {"no table", dir / "other-table.sqlite3", {"a"}, "no such table: windows_acl"},
      {"not a database", dir / "not-a-db.sqlite3", {"a"}, "file is not a database"},
      {"too many parameters", dir / "acl.sqlite3", too_many, "too many SQL variables"},
      {"not a regular file", dir.path(), {"a"}, "Open SQLite error: unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = fs::is_regular_file(c.database);
    const std::string before = existed ? read_bytes(c.database) : "";
    auto acls = get_acl_at(c.database, c.paths);
    ASSERT_FALSE(acls);
    EXPECT_EQ(acls.error().text, c.error);
    EXPECT_EQ(fs::is_regular_file(c.database), existed);
    if (existed) {
      EXPECT_EQ(read_bytes(c.database), before);
    }
  }
}

TEST(GetAcl, WriteLockElsewhereFailsAtOnce) {
  TempDir dir;
  make_acl_db(dir / "acl.sqlite3", {{"a", "acl of a"}});
  auto writer = open_db(dir / "acl.sqlite3");
  ASSERT_TRUE(writer.execute("BEGIN EXCLUSIVE"));
  auto acls = get_acl_at(dir / "acl.sqlite3", {"a"});
  ASSERT_FALSE(acls);
  EXPECT_EQ(acls.error().text, "database is locked");
  ASSERT_TRUE(writer.execute("COMMIT"));
  EXPECT_TRUE(get_acl_at(dir / "acl.sqlite3", {"a"}));
}

// The lookup reads the file it was handed, whatever its name leads to by then, and never writes: a WAL-mode
// database is read from its main file, and nothing is made beside it.
TEST(GetAcl, ReadsTheOpenedFileOnly) {
  TempDir dir;
  make_acl_db(dir / "acl.sqlite3", {{"a", "acl of a"}});
  {
    auto wal = open_db(dir / "wal.sqlite3");
    ASSERT_TRUE(wal.execute("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(wal.execute(std::string(cairnshared::acl::kWindowAclSchema)));
    ASSERT_TRUE(wal.execute("INSERT INTO windows_acl VALUES ('w', 'acl of w')"));
  }
  make_acl_db(dir / "other.sqlite3", {{"a", "other"}});
  const UniqueFd opened(::open((dir / "acl.sqlite3").c_str(), O_RDONLY | O_CLOEXEC));
  fs::rename(dir / "other.sqlite3", dir / "acl.sqlite3");

  auto acls = get_acl(opened.get(), {"a"});
  ASSERT_TRUE(acls) << acls.error().text;
  EXPECT_EQ(*acls, (AclMap{{"a", "acl of a"}}));
  auto wal = get_acl_at(dir / "wal.sqlite3", {"w"});
  ASSERT_TRUE(wal) << wal.error().text;
  EXPECT_EQ(*wal, (AclMap{{"w", "acl of w"}}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("acl.sqlite3", "wal.sqlite3"));
}

// backup/m1/d7/acl.sqlite3 with rows a and b; backup/m1/bare/ without a database; outside/acl.sqlite3;
// backup/m1/escape -> outside, backup/m1/inside -> d7 (a client's links); backup/m1/fifo/acl.sqlite3 a pipe.
class GetAlcRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "backup/m1/d7");
    fs::create_directories(dir / "backup/m1/bare");
    fs::create_directories(dir / "outside");
    make_acl_db(dir / "backup/m1/d7/acl.sqlite3", {{"a", "acl of a"}, {"b", "acl of b"}});
    make_acl_db(dir / "outside/acl.sqlite3", {{"a", "outside"}});
    fs::create_directory_symlink(dir / "outside", dir / "backup/m1/escape");
    fs::create_directory_symlink("d7", dir / "backup/m1/inside");
    fs::create_directories(dir / "backup/m1/fifo");
    ::mkfifo((dir / "backup/m1/fifo/acl.sqlite3").c_str(), 0600);
  }

  cairnshared::storage_server::GetAlc get(std::string module, std::string backup,
                                          const std::vector<std::string>& paths) {
    return handle_get_alc(config, {{std::move(module), std::move(backup)}, cairnshared::TextList(paths)});
  }

  TempDir dir;
  std::shared_ptr<DiskGuard> guard = unguarded((dir.path() / "backup").native());
  const DiskGuard& config = *guard;
};

TEST_F(GetAlcRequest, Replies) {
  using cairnshared::failure;
  using cairnshared::success;
  const std::string missing = "No such file or directory (os error 2)";
  const std::string unusable = "Open SQLite error: unable to open database file";
  const std::string nul = "file name contained an unexpected NUL byte";
  struct Case {
    std::string module, backup;
    cairnshared::ValueResult<AclMap> reply;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"m1", "d7", success(AclMap{{"a", "acl of a"}}), {}},
      {"m1", "bare", failure<AclMap>(missing), {"cairnvault|error|Unable to get ACLs! error = " + missing}},
      {"m1", "../../outside", failure<AclMap>("Directory is not in the backup dir!"), {}},
      {"m1", (dir / "outside").native(), failure<AclMap>("Directory is not in the backup dir!"), {}},
      {"m1", "escape", failure<AclMap>("Directory is not in the backup dir!"), {}},
      // The server's ".." is applied to its text: back to m1, not to the parent of the link's target.
      {"m1",
       "escape/..",
       failure<AclMap>(missing),
       {"cairnvault|error|Unable to get ACLs! error = " + missing}},
      {"m1", "inside", success(AclMap{{"a", "acl of a"}}), {}},
      {"m1", "fifo", failure<AclMap>(unusable), {"cairnvault|error|Unable to get ACLs! error = " + unusable}},
      {"m1",
       std::string("d7\0x", 4),
       failure<AclMap>(nul),
       {"cairnvault|error|Unable to get ACLs! error = " + nul}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup);
    LogCapture log({&logs::main()});
    EXPECT_EQ(get(c.module, c.backup, {"a", "c", "a"}).result, c.reply);
    EXPECT_EQ(log.lines(), c.log);
  }
  EXPECT_FALSE(fs::exists(dir / "backup/m1/bare/acl.sqlite3"));
  const std::vector<std::string> with_nul{std::string("a\0b", 3)};
  EXPECT_EQ(get("m1", "d7", with_nul).result, failure<AclMap>(nul));
}

TEST_F(GetAlcRequest, LookupFailureIsLoggedAndAnswered) {
  std::ofstream(dir / "backup/m1/bare/acl.sqlite3") << std::string(4096, 'n');
  LogCapture log({&logs::main()});
  EXPECT_EQ(get("m1", "bare", {"a"}).result, cairnshared::failure<AclMap>("file is not a database"));
  EXPECT_THAT(log.lines(),
              ElementsAre("cairnvault|error|Unable to get ACLs! error = file is not a database"));
}

}  // namespace
}  // namespace cairnvault
