// Tree removal by descriptors on real trees: any depth with a bounded number of descriptors, links removed
// as links, a client that swaps directories for links to a victim while the removal runs, mounts that are
// never entered, and failures that name the entry.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup_area/tree_removal.h"
#include "runtime/unique_fd.h"
#include "unit/swapper.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

UniqueFd open_directory(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A chain of `depth` directories, `top` in `parent` and each further one named `name`, made by descriptors
// (its path is longer than the system takes at once). Gives the deepest directory.
UniqueFd make_chain(int parent, const std::string& top, int depth, const std::string& name = "d") {
  UniqueFd current(::dup(parent));
  for (int level = 0; level < depth; ++level) {
    const std::string& next = level == 0 ? top : name;
    if (::mkdirat(current.get(), next.c_str(), 0755) != 0) throw std::runtime_error(std::strerror(errno));
    current = UniqueFd(::openat(current.get(), next.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return current;
}

// chattr +i / -i.
bool set_immutable(int fd, bool on) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The soft limit of open descriptors set for a while: running out of descriptors then fails with EMFILE.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_;
};

TEST(TreeRemoval, RemovesTreesOfAnyDepthAndLinksAsLinks) {
  TempDir dir;
  fs::create_directories(dir / "victim");
  std::ofstream(dir / "victim/keep") << "x";
  fs::path deep = dir / "top";
  for (int level = 0; level < 200; ++level) {  // deeper than the levels kept open
    deep /= "d";
    fs::create_directories(deep);
    std::ofstream(deep / "f") << level;
    if (level % 50 == 0) fs::create_directory_symlink(dir / "victim", deep / "link");
  }
  fs::create_directory_symlink(dir / "victim", dir / "alias");
  std::ofstream(dir / "file") << "x";

  // What the removal frees: the files whose last name goes with it, not one shared with another backup.
  fs::create_directories(dir / "freed");
  std::ofstream(dir / "freed/own") << std::string(10, 'o');
  std::ofstream(dir / "freed/shared") << std::string(7, 's');
  fs::create_hard_link(dir / "freed/shared", dir / "other-backup");

  const UniqueFd parent = open_directory(dir.path());
  auto freed = remove_tree(parent.get(), "freed", "m1/freed");
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, 10u);
  ASSERT_TRUE(remove_tree(parent.get(), "top", "m1/top")) << "deep tree";
  EXPECT_FALSE(fs::exists(dir / "top"));
  ASSERT_TRUE(remove_tree(parent.get(), "alias", "m1/alias"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "alias")));
  auto file = remove_tree(parent.get(), "file", "m1/file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "Not a directory (os error 20)");
  auto missing = remove_tree(parent.get(), "missing", "m1/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_regular_file(dir / "victim/keep"));
}

// After every batch of entries the removal syncs the tree's file system, through a directory on it; a sync
// that fails does not stop it.
TEST(TreeRemoval, SyncsItsFileSystemAfterEachBatchOfEntries) {
  TempDir dir;
  struct stat tree_disk;
  ASSERT_EQ(::stat(dir.path().c_str(), &tree_disk), 0);
  static std::vector<dev_t> synced;  // the devices of the descriptors synced
  const auto counted = [](int fd) {
    struct stat status;
    synced.push_back(::fstat(fd, &status) == 0 ? status.st_dev : 0);
    return 0;
  };
  const auto failing = [](int) {
    synced.push_back(0);
    errno = EIO;
    return -1;
  };
  struct Case {
    RemovalPace pace;
    std::size_t syncs;
  };
  // 12 entries below the top: 3 directories of 3 files each.
  const Case cases[] = {{{0, counted}, 0},  {{1, counted}, 12}, {{5, counted}, 2},
                        {{12, counted}, 1}, {{13, counted}, 0}, {{4, failing}, 3}};
  const UniqueFd parent = open_directory(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pace.entries_per_sync);
    for (const char* sub : {"a", "b", "c"}) {
      fs::create_directories(dir / "top" / sub);
      for (int i = 0; i < 3; ++i) std::ofstream(dir / "top" / sub / std::to_string(i)) << i;
    }
    synced.clear();
    auto freed = remove_tree(parent.get(), "top", "m1/top", c.pace);
    ASSERT_TRUE(freed) << freed.error().text;
    EXPECT_EQ(*freed, 9u);
    EXPECT_FALSE(fs::exists(dir / "top"));
    EXPECT_EQ(synced.size(), c.syncs);
    if (c.pace.sync == counted) {
      for (dev_t device : synced) EXPECT_EQ(device, tree_disk.st_dev);
    }
  }
}

// The client exchanges a directory of the tree with a link to the victim as fast as it can while the tree
// is removed, tree after tree: the victim never loses a file.
TEST(TreeRemoval, SwapsDuringTheRemovalNeverReachTheVictim) {
  TempDir dir;
  fs::create_directories(dir / "victim");
  for (int i = 0; i < 20; ++i) std::ofstream(dir / "victim" / std::to_string(i)) << i;
  const UniqueFd parent = open_directory(dir.path());
  int trees = 0;
  long swaps = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    fs::create_directories(dir / "tree/a/s");
    for (int i = 0; i < 20; ++i) std::ofstream(dir / "tree/a/s" / std::to_string(i)) << i;
    fs::create_directory_symlink(dir / "victim", dir / "tree/a/swap");
    Swapper swapper(dir / "tree/a/s", dir / "tree/a/swap");
    auto removed = remove_tree(parent.get(), "tree", "m1/tree");
    swaps += swapper.stop();
    ++trees;
    if (!removed) fs::remove_all(dir / "tree");  // a tree that changed under it may be left; never the victim
    ASSERT_EQ(std::distance(fs::directory_iterator(dir / "victim"), fs::directory_iterator()), 20)
        << "after " << trees << " trees";
  }
  EXPECT_GT(swaps, 0);
}

// 2,000 levels within a descriptor limit a few dozen above what is open already: the walk lets go of
// levels and opens them again on the way back up, and leaves no descriptor behind.
TEST(TreeRemoval, DeepChainsNeedABoundedNumberOfDescriptors) {
  TempDir dir;
  const UniqueFd parent = open_directory(dir.path());
  {
    const UniqueFd bottom = make_chain(parent.get(), "top", 2'000);
    std::ofstream(fs::path("/proc/self/fd") / std::to_string(bottom.get()) / "f") << "12345";
  }
  const int before = open_descriptors();
  {
    DescriptorLimit limit(before + 70);
    auto freed = remove_tree(parent.get(), "top", "m1/top");
    ASSERT_TRUE(freed) << freed.error().text;
    EXPECT_EQ(*freed, 5u);
  }
  EXPECT_FALSE(fs::exists(dir / "top"));
  EXPECT_EQ(open_descriptors(), before);
}

// An entry that cannot be removed (an immutable file) ends the removal with an error that names it by its
// path, below a name that is not UTF-8 and deeper than the levels kept open.
TEST(TreeRemoval, AFailureNamesTheEntry) {
  TempDir dir;
  const UniqueFd parent = open_directory(dir.path());
  const UniqueFd bottom = make_chain(parent.get(), "top", 100, "d\xff");
  const UniqueFd file(::openat(bottom.get(), "stuck", O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!set_immutable(file.get(), true)) {
    GTEST_SKIP() << "cannot make a file immutable here (needs root and a file system with the flag): "
                 << std::strerror(errno);
  }
  auto removed = remove_tree(parent.get(), "top", "m1/top");
  set_immutable(file.get(), false);
  ASSERT_FALSE(removed);
  std::string path = "m1/top";
  for (int level = 1; level < 100; ++level) path += "/d\uFFFD";
  EXPECT_EQ(removed.error().text, path + "/stuck: Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::exists(dir / "top")) << "what holds the file stays";
}

// Mounts in this thread's own mount namespace, so that nothing shows outside the test; unmounted at the end.
class Mounts {
 public:
  // Empty when this thread cannot have a mount namespace of its own (not root, or no namespaces).
  static std::string unavailable() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making mounts private: ") + std::strerror(errno);
    return {};
  }
  ~Mounts() {
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  void bind(const fs::path& from, const fs::path& to, bool read_only) {
    ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    targets_.push_back(to);
    if (read_only) {
      ASSERT_EQ(::mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    }
  }

 private:
  std::vector<fs::path> targets_;
};

// A bind mount of a directory outside the tree (on the same disk: the same device number) is never
// entered: wherever it sits, top or deep, writable or read-only, every file on it stays, and the error
// names the mount point.
TEST(TreeRemoval, MountPointsAreNeverEntered) {
  if (const std::string why = Mounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    std::string mount_point;  // below the tree's top, "" for the top itself
    bool read_only;
  };
  std::string deep = "a";
  for (int level = 0; level < 100; ++level) deep += "/d";
  const Case cases[] = {
      {"below the top", "a/mnt/sub", false},
      {"read-only", "a/mnt/sub", true},
      {"the top itself", "", false},
      {"deeper than the levels kept open", deep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "outside/inner");
    std::ofstream(dir / "outside/data") << "keep";
    std::ofstream(dir / "outside/inner/more") << "keep";
    const fs::path point = c.mount_point.empty() ? dir / "top" : dir / "top" / c.mount_point;
    fs::create_directories(point);
    std::ofstream(dir / "top/file") << "x";
    Mounts mounts;
    mounts.bind(dir / "outside", point, c.read_only);
    const UniqueFd parent = open_directory(dir.path());

    auto removed = remove_tree(parent.get(), "top", "m1/top");
    ASSERT_FALSE(removed);
    const std::string shown = c.mount_point.empty() ? "m1/top" : "m1/top/" + c.mount_point;
    EXPECT_EQ(removed.error().text,
              shown + ": another file system is mounted here; the removal does not enter it");
    EXPECT_TRUE(fs::is_regular_file(dir / "outside/data"));
    EXPECT_TRUE(fs::is_regular_file(dir / "outside/inner/more"));
    EXPECT_TRUE(fs::is_regular_file(point / "data")) << "still mounted, still whole";
  }
}

}  // namespace
}  // namespace cairnvault
