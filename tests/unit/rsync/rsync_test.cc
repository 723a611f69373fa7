// The endpoint manager and the handling of the endpoint requests, on real files in a temporary directory.
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "rsync/rsync.h"
#include "rsync/rsync_names.h"
#include "unit/file_content.h"
#include "unit/guarded.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;
namespace storage_server = cairnshared::storage_server;
using cairnshared::failure;
using cairnshared::success;
using testing::HasSubstr;

// The line of every module file that hides the node's own names from the module's clients.
constexpr char kExcluded[] = "exclude = .cairnvault-removed-* /.cairnvault-volume-id\n";

// Reads the mode with lstat, so a symbolic link would be judged itself and not by its target. If
// the path is missing, the check fails but the test goes on, and the zeroed struct makes the
// result 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky, so the result compares directly with values such as 0644.
  return st.st_mode & 07777;
}

// Every path below the directory, so that "nothing was written" can be checked as a whole.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> paths;
  // The iterator lists a link to a directory as one entry and does not descend into it, so nothing
  // behind a link appears in the result.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.push_back(fs::relative(entry.path(), root).string());
  }
  // Directory iteration has no defined order; sorting lets tests compare the list with a literal
  // one, which must itself be in sorted order.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A known umask for the modes, and the lines logged on the daemon's main target.
class Endpoints : public testing::Test {
 protected:
  // config() runs here before the other members exist. That works because it reads only dir_,
  // which is declared, and so constructed, ahead of manager_. The umask is swapped last and its
  // old value kept for the destructor.
  Endpoints() : manager_(config(), unguarded((dir_ / "backup").string())), old_umask_(::umask(022)) {
    fs::create_directories(backup());  // the operator's: never made by the daemon
    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // With the bare message as pattern, each logged line is its text plus a newline, which lets
    // tests compare the whole log exactly.
    log_sink_->set_pattern("%v");
    logs::main().sinks().push_back(log_sink_);
  }
  // The logger outlives the test while the sink writes into log_ by reference, so the sink has to
  // be taken out before the members are destroyed. The umask belongs to the whole process and is
  // put back for the same reason.
  ~Endpoints() override {
    auto& sinks = logs::main().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_sink_), sinks.end());
    ::umask(old_umask_);
  }

  // Only the backup directory is created by the fixture. The modules and secrets directories are
  // merely named here, so tests can see whether a request made them.
  cairnshared::Config config() const {
    cairnshared::Config c;
    c.backup_dir = (dir_ / "backup").string();
    c.rsync.modules_dir = (dir_ / "rsync/modules").string();
    c.rsync.secrets_dir = (dir_ / "rsync/secrets").string();
    return c;
  }
  fs::path backup() const { return dir_ / "backup"; }
  fs::path module_file(const std::string& m) const { return dir_ / "rsync/modules" / (m + ".conf"); }
  fs::path secret_file(const std::string& m) const { return dir_ / "rsync/secrets" / (m + ".secret"); }

  storage_server::CreateRsyncEndpoint create(std::string module, std::string dir, std::string user,
                                             std::string password) {
    return handle_create_endpoint(manager_, {{std::move(module), std::move(dir)}, {user, password}});
  }
  // Directory, user and password are fixed, since the tests that use this vary only the module and
  // the device name.
  storage_server::CreateRsyncEndpoint create_v2(std::string module, std::string device) {
    return handle_create_endpoint_v2(manager_, {{std::move(module), "d"}, {"u1", "pw"}, std::move(device)});
  }
  storage_server::RemoveRsyncEndpoint remove(std::string module) {
    return handle_remove_endpoint(manager_, {std::move(module)});
  }
  std::string logged() const { return log_.str(); }

  // The order of these members matters: dir_ must precede manager_, which is built from its path,
  // and log_ must precede the sink that refers to it.
  TempDir dir_;
  RsyncManager manager_;
  mode_t old_umask_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
};

// The success alternative of a reply's result, holding 0. Failures sit at index 0 of the same
// variant, which is what the tests check when the error text is not fixed.
const auto kSuccess = cairnshared::success<std::int32_t>(0);

// Compares the module file byte for byte, so a changed key, order or line break shows up here. Its
// path line names the module's directory, not the requested subdirectory host/2024.
TEST_F(Endpoints, CreateMakesDirectoriesAndWritesBothFiles) {
  EXPECT_EQ(create("acme", "host/2024", "u1", "s3cret").result, kSuccess);

  EXPECT_TRUE(fs::is_directory(backup() / "acme/host/2024"));
  const std::string secrets = secret_file("acme").string();
  EXPECT_EQ(file_content(module_file("acme")), "[acme]\npath = " + (backup() / "acme").string() +
                                                   "\nread only = no\nsecrets file = " + secrets +
                                                   "\nauth users = u1\nlist = false\n" + kExcluded);
  EXPECT_EQ(file_content(secret_file("acme")), "u1:s3cret\n");
  EXPECT_EQ(mode_of(module_file("acme")), 0644u);
  EXPECT_EQ(mode_of(secret_file("acme")), 0700u);
  // An empty log shows that a successful request writes nothing to the main target.
  EXPECT_EQ(logged(), "");
}

TEST_F(Endpoints, CreateWithEmptyDirMakesTheModuleDirectory) {
  EXPECT_EQ(create("acme", "", "u1", "pw").result, kSuccess);
  EXPECT_TRUE(fs::is_directory(backup() / "acme"));
  EXPECT_EQ(tree(backup()), std::vector<std::string>{"acme"});
}

// Covers a repeated request for one module: user and password are replaced, while modes set by
// hand and data already in the directory survive.
TEST_F(Endpoints, CreateAgainReplacesContentAndKeepsModeAndDirectories) {
  ASSERT_EQ(create("acme", "d", "u1", "old").result, kSuccess);
  // Both modes differ from those a new file gets (0700 for secrets, 0644 for the module file under
  // umask 022), so a file deleted and made anew would be noticed.
  fs::permissions(secret_file("acme"), fs::perms(0600));
  fs::permissions(module_file("acme"), fs::perms(0640));
  std::ofstream(backup() / "acme/d/kept") << "data";
  ::umask(0);

  EXPECT_EQ(create("acme", "d", "u2", "new").result, kSuccess);
  EXPECT_EQ(file_content(secret_file("acme")), "u2:new\n");
  EXPECT_THAT(file_content(module_file("acme")), HasSubstr("\nauth users = u2\n"));
  EXPECT_EQ(mode_of(secret_file("acme")), 0600u);
  EXPECT_EQ(mode_of(module_file("acme")), 0640u);
  EXPECT_EQ(file_content(backup() / "acme/d/kept"), "data");
}

// The same request as under umask 022 now gives the module file 0600 instead of 0644, while the
// secrets file has 0700 under both masks.
TEST_F(Endpoints, ModesFollowTheUmaskOnCreation) {
  ::umask(077);
  ASSERT_EQ(create("acme", "d", "u1", "pw").result, kSuccess);
  EXPECT_EQ(mode_of(module_file("acme")), 0600u);
  EXPECT_EQ(mode_of(secret_file("acme")), 0700u);
  EXPECT_EQ(mode_of(backup() / "acme/d"), 0700u);
}

TEST_F(Endpoints, RefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string module, dir, user, password;
  };
  // One of each kind; the name checks have their own table below.
  const std::vector<Case> cases = {
      {"../x", "d", "u1", "pw"},
      {"acme", "a/../b", "u1", "pw"},
      {"acme]", "d", "u1", "pw"},
      {"ac\u0085me", "d", "u1", "pw"},
      {"acme", "d", "", "pw"},
      {"acme", "d", "u1,u2", "pw"},
      {"acme", "d", "u1", "pw\nu2:pw"},
      {std::string("ac\0me", 5), "d", "u1", "pw"},
      {"acme", std::string("d\0x", 3), "u1", "pw"},
      {"Glo bal", "d", "u1", "pw"},
      {std::string(249, 'm'), "d", "u1", "pw"},
  };
  // The log is not cleared between cases, so each one looks for its own line within all the text
  // gathered so far.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "module '" << c.module << "' dir '" << c.dir << "' user '" << c.user
                                    << "'");
    const auto reply = create(c.module, c.dir, c.user, c.password);
    ASSERT_EQ(reply.result.index(), 0u);
    const auto& text = std::get<0>(reply.result).text;
    ASSERT_TRUE(text.has_value());
    EXPECT_THAT(logged(), HasSubstr("Unable to create endpoint! error = " + *text + "\n"));
    // Only the fixture's backup directory may exist, so a refusal must come even before the
    // modules and secrets directories are made.
    EXPECT_EQ(tree(dir_.path()), std::vector<std::string>{"backup"});
  }
}

// A client writes what it likes in its module, links included; the server may have made a device link
// whose name a later request uses as a module.
TEST_F(Endpoints, DirectoriesAreMadeOnlyBeneathARealModule) {
  fs::create_directories(dir_ / "victim");
  ASSERT_EQ(create("acme", "d", "u1", "pw").result, kSuccess);
  // This link leads out of the backup directory, while the next one, with the relative target d,
  // stays inside the module. The first must be refused and the second followed.
  fs::create_directory_symlink(dir_ / "victim", backup() / "acme/escape");
  fs::create_directory_symlink("d", backup() / "acme/in");
  // Leaves a link m_future pointing to ./m_v2 in the backup directory, which the request for a
  // module called m_future then runs into.
  ASSERT_EQ(create_v2("m_v2", "m_future").result, kSuccess);

  EXPECT_EQ(create("acme", "escape/newdir", "u1", "pw").result,
            failure<std::int32_t>("Directory is not in the backup dir!"));
  EXPECT_EQ(create("m_future", "d", "u2", "pw").result,
            failure<std::int32_t>("Module directory must not be a link"));
  EXPECT_EQ(create("acme", "in/new", "u1", "pw").result, kSuccess);
  EXPECT_TRUE(fs::is_empty(dir_ / "victim"));
  EXPECT_FALSE(fs::exists(module_file("m_future")));
  // The path in/new was resolved through the link, so the directory appears under acme/d.
  EXPECT_TRUE(fs::is_directory(backup() / "acme/d/new"));
  EXPECT_EQ(fs::read_symlink(backup() / "m_future"), "./m_v2");
  // The longest name accepted: 248 characters plus the 7 of ".secret" make 255, the usual limit
  // for a file name on Linux. The table of refused requests holds the 249 case.
  EXPECT_EQ(create(std::string(248, 'm'), "d", "u1", "pw").result, kSuccess);
}

TEST_F(Endpoints, NulBytesAreRefusedBeforeAnythingIsTouched) {
  // The module must exist for the removal below to mean something: cut at the NUL byte, the name
  // given there would read as this very module.
  ASSERT_EQ(create("nul", "d", "u1", "pw").result, kSuccess);
  const auto before = tree(dir_.path());
  const std::string nul = "file name contained an unexpected NUL byte";
  // The explicit length keeps the NUL byte and what follows it; built from the literal alone, the
  // string would end after "nul".
  EXPECT_EQ(remove(std::string("nul\0x", 5)).result, failure<std::int32_t>(nul));
  EXPECT_EQ(create_v2("acme", std::string("laptop\0x", 8)).result, failure<std::int32_t>(nul));
  EXPECT_EQ(tree(dir_.path()), before);
  EXPECT_EQ(logged(), "Unable to delete endpoint! error = " + nul +
                          "\nUnable to create endpoint! error = " + nul + "\n");
}

TEST_F(Endpoints, AcceptedTextsThatRsyncReadsAsWritten) {
  // Blanks inside a module name, ";" and "#" after the start, wildcards, and any password without a line
  // break all reach the rsync daemon unchanged.
  EXPECT_EQ(create("my backup;#1", "d", "u;*#", " p#w \\ ").result, kSuccess);
  // The secrets line is user, colon, password and newline with nothing trimmed or escaped, so the
  // blanks around the password must survive.
  EXPECT_EQ(file_content(secret_file("my backup;#1")), "u;*#: p#w \\ \n");
  EXPECT_EQ(create("acme", "d", "u1", "").result, kSuccess);
}

// A request that fails part way leaves the disk as it was: the device link, the backup directories and the
// files it made go again. The operator's directories (backup, modules and secrets) are made and stay.
TEST_F(Endpoints, FailureUndoesWhatTheRequestMade) {
  struct Case {
    std::string in_the_way;  // a file where a directory is needed
    std::string error;
    std::vector<std::string> after;
  };
  // In the first case no rsync directory appears, so the backup directories come before those. In
  // the next two the obstacle at one rsync directory does not keep the other from being made. In
  // the last, the secrets path is itself a directory, and no acme.conf may remain.
  const std::vector<Case> cases = {
      {"backup/acme", "Not a directory (os error 20)", {"backup", "backup/acme"}},
      {"rsync/modules",
       "Not a directory (os error 20)",
       {"backup", "rsync", "rsync/modules", "rsync/secrets"}},
      {"rsync/secrets",
       "Not a directory (os error 20)",
       {"backup", "rsync", "rsync/modules", "rsync/secrets"}},
      {"rsync/secrets/acme.secret/x",
       "Is a directory (os error 21)",
       {"backup", "rsync", "rsync/modules", "rsync/secrets", "rsync/secrets/acme.secret",
        "rsync/secrets/acme.secret/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_the_way);
    TempDir fresh;
    cairnshared::Config config = this->config();
    config.backup_dir = (fresh / "backup").string();
    config.rsync.modules_dir = (fresh / "rsync/modules").string();
    config.rsync.secrets_dir = (fresh / "rsync/secrets").string();
    // Each case needs a manager of its own, because the paths come from the configuration and
    // every case starts in a fresh directory.
    const RsyncManager manager(config, unguarded(config.backup_dir));
    fs::create_directories(fresh / "backup");
    fs::create_directories((fresh / c.in_the_way).parent_path());
    std::ofstream(fresh / c.in_the_way) << "in the way";

    // The nested directory d/e and the device name give the request several things to undo: the
    // link laptop, acme, acme/d and acme/d/e.
    const auto reply = handle_create_endpoint_v2(manager, {{"acme", "d/e"}, {"u1", "pw"}, "laptop"});
    EXPECT_EQ(reply.result, failure<std::int32_t>(c.error));
    EXPECT_EQ(tree(fresh.path()), c.after);
  }
}

// Undoing must tell what the request made from what was there before: the module file returns to
// its text for u1, and the directory from the first request stays.
TEST_F(Endpoints, FailureOfAnExistingEndpointPutsItsFilesBack) {
  ASSERT_EQ(create("acme", "d", "u1", "pw").result, kSuccess);
  const std::string module_text = file_content(module_file("acme"));
  fs::remove(secret_file("acme"));
  // A directory in place of the secrets file makes opening it for writing fail.
  fs::create_directories(secret_file("acme") / "x");

  EXPECT_EQ(create("acme", "d", "u2", "pw2").result, failure<std::int32_t>("Is a directory (os error 21)"));
  EXPECT_EQ(file_content(module_file("acme")), module_text);
  EXPECT_TRUE(fs::is_directory(backup() / "acme/d"));
}

// The byte 0xff never occurs in UTF-8, yet Linux accepts it in a file name, so the directory can
// be made although its path cannot be written as text. The manager is called directly here,
// without the request handler.
TEST_F(Endpoints, PathThatIsNotUtf8IsRefusedBeforeTheFiles) {
  cairnshared::Config c = config();
  c.backup_dir = (dir_ / "back\xff").string();
  fs::create_directories(c.backup_dir);
  const RsyncManager manager(c, unguarded(c.backup_dir));
  EndpointChanges changes;
  const auto result = manager.create_endpoint({"acme", "d", "u1", "pw"}, changes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Unable to convert path buf to str");
  EXPECT_FALSE(fs::exists(module_file("acme")));
  EXPECT_FALSE(fs::exists(secret_file("acme")));
}

// Module files an older version wrote get the line that hides the node's names; any other is left alone.
TEST_F(Endpoints, OlderModuleFilesAreBroughtUpToDateAndNoOthers) {
  fs::create_directories(dir_ / "rsync/modules");
  const std::string older =
      "[old]\npath = /srv/b/old\nread only = no\nsecrets file = /s/old.secret\nauth users = u\nlist = "
      "false\n";
  // One extra line is enough to make the file count as edited, and it must then stay exactly as it
  // is.
  const std::string edited = older + "hosts allow = 10.0.0.0/8\n";
  std::ofstream(module_file("old")) << older;
  std::ofstream(module_file("edited")) << edited;
  // Holds the same text as the old module file, so only its name, which lacks the .conf ending,
  // keeps it from being updated.
  std::ofstream(dir_ / "rsync/modules/notes.txt") << older;
  fs::permissions(module_file("old"), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(create("new", "d", "u1", "pw").result, kSuccess);
  const std::string made = file_content(module_file("new"));

  // Of the four files in the directory only old.conf counts: edited.conf has another line,
  // notes.txt another ending, and new.conf already has the exclude line.
  EXPECT_EQ(manager_.update_older_module_files(), 1u);
  EXPECT_EQ(file_content(module_file("old")), older + kExcluded);
  EXPECT_EQ(mode_of(module_file("old")), 0600u) << "its mode kept";
  EXPECT_EQ(file_content(module_file("edited")), edited);
  EXPECT_EQ(file_content(dir_ / "rsync/modules/notes.txt"), older);
  EXPECT_EQ(file_content(module_file("new")), made);
  EXPECT_EQ(manager_.update_older_module_files(), 0u) << "once";
}

// The three modules stand for both files present, only the secrets file, and neither. Each removal
// succeeds, so repeating one does no harm.
TEST_F(Endpoints, RemoveDeletesWhateverFilesThereAre) {
  ASSERT_EQ(create("both", "d", "u1", "pw").result, kSuccess);
  ASSERT_EQ(create("secret-only", "d", "u1", "pw").result, kSuccess);
  fs::remove(module_file("secret-only"));

  for (const std::string module : {"both", "secret-only", "never-made"}) {
    SCOPED_TRACE(module);
    EXPECT_EQ(remove(module).result, kSuccess);
    EXPECT_FALSE(fs::exists(module_file(module)));
    EXPECT_FALSE(fs::exists(secret_file(module)));
  }
  EXPECT_TRUE(fs::is_directory(backup() / "both/d"));  // backups go only through the removal queue
  EXPECT_EQ(logged(), "");
}

TEST_F(Endpoints, RemoveRefusesNamesThatAreNotPlain) {
  ASSERT_EQ(create("acme", "d", "u1", "pw").result, kSuccess);
  // The name "../modules/acme" is the telling one: with ".conf" added and taken from the modules
  // directory, it would lead back to acme's own module file.
  for (const std::string module : {"", ".", "..", "../modules/acme", "a/b"}) {
    SCOPED_TRACE(module);
    const auto reply = remove(module);
    ASSERT_EQ(reply.result.index(), 0u);
    EXPECT_THAT(logged(), HasSubstr("Unable to delete endpoint! error = " + *std::get<0>(reply.result).text));
  }
  EXPECT_TRUE(fs::exists(module_file("acme")));
  EXPECT_TRUE(fs::exists(secret_file("acme")));
}

// The module file names the secrets file, so when the former cannot be deleted the latter has to
// stay for the endpoint to remain whole.
TEST_F(Endpoints, RemoveFailureKeepsTheSecretsFile) {
  ASSERT_EQ(create("acme", "d", "u1", "pw").result, kSuccess);
  fs::remove(module_file("acme"));
  fs::create_directories(module_file("acme") / "inside");  // a non-empty directory cannot be unlinked

  const auto reply = remove("acme");
  ASSERT_EQ(reply.result.index(), 0u);
  EXPECT_THAT(*std::get<0>(reply.result).text, HasSubstr("(os error"));
  EXPECT_TRUE(fs::exists(secret_file("acme")));
}

TEST_F(Endpoints, DeviceLinkPointsAtTheModuleInsideTheBackupDirectory) {
  struct Case {
    std::string device, link;
  };
  // Quotes, the colon, the slash and the backslash are dropped from the device name rather than
  // replaced, while blanks and the hyphen stay: a/b\c becomes abc.
  const std::vector<Case> cases = {
      {"laptop-7", "laptop-7"},
      {"My \"Work\": PC", "My Work PC"},
      {"a/b\\c", "abc"},
  };
  fs::create_directories(backup());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(create_v2("acme", c.device).result, kSuccess);
    // The link text is relative, so it would still hold if the whole backup directory were moved.
    // The equivalence check then confirms that it resolves to the module.
    EXPECT_EQ(fs::read_symlink(backup() / c.link), "./acme");
    EXPECT_TRUE(fs::equivalent(backup() / c.link, backup() / "acme"));
  }
  EXPECT_TRUE(fs::exists(module_file("acme")));
  EXPECT_EQ(logged(), "");
}

TEST_F(Endpoints, DeviceLinkLeavesWhateverIsThereAlone) {
  fs::create_directories(backup() / "dir");
  std::ofstream(backup() / "file") << "x";
  fs::create_directories(backup() / "other");
  fs::create_directory_symlink("./other", backup() / "link");
  const auto before = tree(backup());

  // The first three names are already taken by a directory, a file and a working link; the others
  // yield no link at all. None of this counts as an error, so the log stays empty.
  for (const std::string device : {"dir", "file", "link", "...", ""}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(create_v2("acme", device).result, kSuccess);
  }
  // Only the module and its directory may be added, giving acme, acme/d, dir, file, link and other
  // once sorted.
  auto expected = before;
  expected.insert(expected.end(), {"acme", "acme/d"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(backup()), expected);
  EXPECT_EQ(fs::read_symlink(backup() / "link"), "./other");
  EXPECT_EQ(file_content(backup() / "file"), "x");
  EXPECT_EQ(logged(), "");
}

TEST_F(Endpoints, DeviceLinkFailureIsLoggedAndTheEndpointStillMade) {
  fs::create_directories(backup());
  // A dangling link looks absent to a check that follows links, yet creating a link of that name
  // fails with EEXIST. Unlike the working link in the test above, this case is therefore logged.
  fs::create_symlink("./nowhere", backup() / "laptop");

  EXPECT_EQ(create_v2("acme", "laptop").result, kSuccess);
  EXPECT_EQ(logged(), "Unable create named symlink! error = File exists (os error 17)\n");
  EXPECT_EQ(fs::read_symlink(backup() / "laptop"), "./nowhere");
  EXPECT_TRUE(fs::exists(module_file("acme")));
}

TEST_F(Endpoints, DeviceLinkNotMadeForARefusedModule) {
  for (const std::string module : {"..", "a/b", "ac]me"}) {
    SCOPED_TRACE(module);
    const auto reply = create_v2(module, "laptop");
    EXPECT_EQ(reply.result.index(), 0u);
    // Neither the link nor a module directory may be left behind, whichever of the two a request
    // would make first.
    EXPECT_EQ(tree(dir_.path()), std::vector<std::string>{"backup"});
  }
  // The refusals themselves are logged, so the log is not empty; it must only lack the message of
  // a failed link.
  EXPECT_THAT(logged(), Not(HasSubstr("symlink")));
}

}  // namespace
}  // namespace cairnvault
