// The RemoveBackup request: an existing backup moved aside and queued as it was named, and every refusal
// answered and logged.
#include "removal/removal_request.h"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>

#include "monitoring/node_metrics.h"
#include "unit/removal_fixture.h"

namespace cairnvault {
namespace {

// --- the RemoveBackup request
using RemoveBackupRequest = RemovalTest;

// Removes two backups, with a repeated request between them, then compares the rows, the records,
// the directories and the log with each other.
TEST_F(RemoveBackupRequest, MovesTheBackupAsideBesideItsNameAndQueuesItVerbatim) {
  // Quotes, a semicolon and backticks would break a statement or a command built by pasting text
  // together; the name has to reach the row unchanged.
  const std::string odd = "it's; `odd` \"dir\"";
  fs::create_directories(backup_dir_ / "m`;'" / "sub" / odd);
  EXPECT_EQ(remove_backup("m1", "d1"), kAccepted);
  EXPECT_FALSE(fs::exists(backup_dir_ / "m1" / "d1")) << "out of its name at once";
  EXPECT_EQ(remove_backup("m1", "d1"), kAccepted);  // asked again: nothing is there, nothing is queued
  // Takes the place of the backup just moved aside, so the checks below can tell the two apart:
  // this one holds "made-again", the first one "nested".
  fs::create_directories(backup_dir_ / "m1" / "d1" / "made-again");
  EXPECT_EQ(remove_backup("m`;'", "sub/" + odd), kAccepted);
  // Nothing here advances the clock, so one time is right for both rows.
  const auto accepted_at =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch());

  EXPECT_TRUE(fs::is_directory(backup_dir_ / "m1" / "d1" / "made-again"))
      << "a backup made again is a new one";
  const auto queued = rows();
  ASSERT_EQ(queued.size(), 2u);
  // Path first, then module: the subdirectory belongs to the path, while the record below splits
  // it off into the directory.
  const std::vector<std::pair<std::string, std::string>> expected = {{"d1", "m1"}, {"sub/" + odd, "m`;'"}};
  // Each waits in the directory that held it, under a hidden name, and its record says where it goes back.
  const std::vector<std::vector<std::string>> directories = {{"m1"}, {"m`;'", "sub"}};
  const std::vector<std::string> names = {"d1", odd};
  std::vector<std::string> accepted;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    // The ids are 1 and 2 without a gap, as the repeated request inserted nothing.
    EXPECT_EQ(queued[i].id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(std::pair(queued[i].path, queued[i].module), expected[i]);
    EXPECT_EQ(queued[i].created_at, accepted_at.count()) << "dated on the acceptance's clock";
    const ledger::Removal known = removal(queued[i].id);
    EXPECT_EQ(known.phase, ledger::Phase::waiting);
    ASSERT_TRUE(known.place);
    // The directory it waits in and the home it returns to are the same, because the backup is
    // renamed where it stands.
    EXPECT_EQ(known.place->directory, directories[i]);
    EXPECT_EQ(known.place->home, directories[i]);
    EXPECT_EQ(known.place->name, names[i]);
    fs::path held = backup_dir_;
    for (const std::string& component : directories[i]) held /= component;
    // Exactly one hidden name in each directory, and the same as in the record; otherwise a
    // restore could not find the backup.
    EXPECT_EQ(waiting_in(held), std::vector<std::string>{known.place->hidden});
    // From here on held is the full path of the moved backup, which the log line must give.
    held /= known.place->hidden;
    EXPECT_TRUE(fs::is_directory(held));
    // The expected line is built from the row and its record, as the hidden name is not known
    // beforehand.
    accepted.push_back(
        fmt::format("cairnvault|info|RemoveBackup: {}/{} queued as row {}, moved to {} until its "
                    "space is freed",
                    queued[i].module, queued[i].path, queued[i].id, held.string()));
  }
  // The contents moved along with the directory: row 1 has the original backup.
  EXPECT_TRUE(fs::is_directory(backup_dir_ / "m1" / removal(1).place->hidden / "nested"));
  // The warning stands between the two acceptances, in the order of the requests: asking for a
  // missing backup is answered as accepted but leaves a trace.
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{
                accepted[0], "cairnvault|warning|RemoveBackup: Backup path doesnt exists!", accepted[1]}));
}

// Runs the handler over a table of requests that must queue nothing. A backup found missing is
// accepted with a warning; a path outside its place is refused without a log line; a failure of
// the system or the database is refused and logged with its text.
TEST_F(RemoveBackupRequest, AnswersAndLogsEveryRefusal) {
  fs::create_symlink(outside_, backup_dir_ / "m1" / "out");
  fs::create_directories(backup_dir_ / "m2" / "d");
  // The target is relative to m1, so it leads to the neighbouring module: inside the backup
  // directory, yet outside the module named in the request.
  fs::create_directory_symlink("../m2", backup_dir_ / "m1" / "to-m2");
  // A plain file used as the parent of a database path, which SQLite then cannot open.
  write(root_ / "not-a-dir", "");
  write(backup_dir_ / "m1" / "d1" / "file", "");
  // A link to itself, which the system gives up on when it tries to follow it.
  fs::create_symlink("loop", backup_dir_ / "m1" / "loop");
  struct Case {
    std::string name;
    std::string module, dir;
    // Empty for the cases that need no change to the configuration.
    std::function<void(cairnshared::Config&)> setup;
    Reply reply;
    std::vector<std::string> logged;
  };
  const std::string outside_text = outside_.string();
  const Case cases[] = {
      {"missing backup",
       "m1",
       "nope",
       nullptr,
       kAccepted,
       {"cairnvault|warning|RemoveBackup: Backup path doesnt exists!"}},
      {"backup dir itself", "", "", nullptr, refused("Directory is not in the backup dir!"), {}},
      {"dot-dot to backup dir", "m1", "..", nullptr, refused("Directory is not in the backup dir!"), {}},
      {"absolute outside", "m1", outside_text, nullptr, refused("Directory is not in the backup dir!"), {}},
      {"link to outside", "m1", "out", nullptr, refused("Directory is not in the backup dir!"), {}},
      {"through a client's link into another module",
       "m1",
       "to-m2/d",
       nullptr,
       refused("Directory is not in the backup dir!"),
       {}},
      // A backup directory that is not there (a disk not mounted) says nothing about the backup.
      {"backup dir missing",
       "m1",
       "d1",
       [&](cairnshared::Config& c) { c.backup_dir = (root_ / "no-such-dir").string(); },
       refused("No such file or directory (os error 2)"),
       {"cairnvault|error|Unable to delete backup! error = No such file or directory (os error 2)"}},
      {"a removed backup waiting beside its name",
       "m1",
       ".cairnvault-removed-0123456789abcdef",
       nullptr,
       refused("Directory is not in the backup dir!"),
       {}},
      {"a file where a directory is named",
       "m1",
       "d1/file/below",
       nullptr,
       kAccepted,
       {"cairnvault|warning|RemoveBackup: Backup path doesnt exists!"}},
      {"a loop of links",
       "m1",
       "loop",
       nullptr,
       kAccepted,
       {"cairnvault|warning|RemoveBackup: Backup path doesnt exists!"}},
      // Any other failure to open the backup: it may be there, so the server must not believe it gone.
      {"a name the system refuses",
       "m1",
       std::string(300, 'n'),
       nullptr,
       refused("File name too long (os error 36)"),
       {"cairnvault|error|Unable to delete backup! error = File name too long (os error 36)"}},
      {"NUL byte",
       "m1",
       std::string("d1\0x", 4),
       nullptr,
       refused("file name contained an unexpected NUL byte"),
       {"cairnvault|error|Unable to delete backup! error = file name contained an unexpected NUL byte"}},
      {"database cannot be opened",
       "m1",
       "d1",
       [&](cairnshared::Config& c) { c.database_path = (root_ / "not-a-dir" / "db.sqlite3").string(); },
       refused("Open SQLite error: unable to open database file"),
       {"cairnvault|error|Unable get database for remove queue! error = Open SQLite error: unable to open "
        "database "
        "file"}},
      {"insert fails",
       "m1",
       "d1",
       [&](cairnshared::Config& c) {
         // A table with the right name but other columns: the database opens and the insert is
         // what fails, so the two errors are told apart by their texts.
         c.database_path = (root_ / "foreign.sqlite3").string();
         auto foreign = Connection::open(c.database_path);
         ASSERT_TRUE(foreign && foreign->execute("CREATE TABLE backup_remove_queue (x integer);"));
       },
       refused("table backup_remove_queue has no column named path"),
       {"cairnvault|error|Unable get insert to queue! error = table backup_remove_queue has no column named "
        "path"}},
  };
  // The cases share one directory tree, so a refusal must leave m1/d1 under its name: if the
  // database case had moved it away, the insert case after it would be answered as a missing
  // backup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that a changed path does not carry over into the next.
    cairnshared::Config config = config_;
    if (c.setup) c.setup(config);
    // Made after the setup, because it is given the configuration that the setup may have changed.
    const DiskGuard guard(config);
    EXPECT_EQ(handle_remove_backup({config, clock_, guard}, {{c.module, c.dir}}), c.reply);
    // Compared with the lines of this case alone, so an empty list demands that the refusal logged
    // nothing.
    EXPECT_EQ(new_logs(), c.logged);
    EXPECT_TRUE(rows().empty());
    // What the links and the absolute path lead to must still be there after every case.
    EXPECT_TRUE(fs::exists(outside_ / "kept" / "data"));
  }
}

// The file-system identity of the calling thread, for as long as it lives: as root, the checks of file
// permissions then apply as they do for that user.
class FileSystemUser {
 public:
  // setfsuid returns the previous identity whether or not the change succeeded, so before_ holds
  // what the destructor has to put back.
  explicit FileSystemUser(uid_t uid) : before_(::setfsuid(uid)) {}
  // Must run on the thread that made the object, as Linux keeps this identity per thread.
  ~FileSystemUser() { ::setfsuid(before_); }
  // A copy would put the identity back a second time, perhaps while another object still needs its
  // own.
  FileSystemUser(const FileSystemUser&) = delete;
  FileSystemUser& operator=(const FileSystemUser&) = delete;

 private:
  int before_;
};

TEST_F(RemoveBackupRequest, ABackupThatCannotBeSearchedIsAnErrorNotGone) {
  // Everyone may search the way to m1; m1/private is searchable by its owner only.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(backup_dir_ / "m1" / "private" / "d");
  // With no bits at all, even the owner is refused unless it is root, so the test works for an
  // ordinary user too.
  fs::permissions(backup_dir_ / "m1" / "private", fs::perms::none);
  Reply reply;
  {
    // As root, a thread of "nobody" meets the permission bits; another user meets them anyway.
    FileSystemUser nobody(::geteuid() == 0 ? 65534 : ::geteuid());
    // The request runs inside the block so that the former identity is back before the permissions
    // are changed again: "nobody" may not change a directory it does not own.
    reply = remove_backup("m1", "private/d");
  }
  // Opened again so that the temporary directory can be cleared by a user who is not root.
  fs::permissions(backup_dir_ / "m1" / "private", fs::perms::owner_all);
  // Unlike a missing backup, this must not be answered as accepted: the server would take the
  // backup for gone while it is still there.
  EXPECT_EQ(reply, refused("Permission denied (os error 13)"));
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{
                "cairnvault|error|Unable to delete backup! error = Permission denied (os error 13)"}));
  EXPECT_TRUE(rows().empty());
}

TEST_F(RemoveBackupRequest, AQueuedRemovalAddsToTheQueueLengthOnceItIsKnown) {
  // Starts from 4 although the test's own queue is empty, so the 5 below shows that one is added
  // to the known length, not that the rows are counted anew.
  metrics::queue_length(4);
  EXPECT_EQ(remove_backup("m1", "d1"), kAccepted);
  EXPECT_EQ(metrics::snapshot().queue_length, 5);
}

}  // namespace
}  // namespace cairnvault
