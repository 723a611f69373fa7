// Tree removal by descriptors on real trees: any depth, links removed as links, and a client that swaps
// directories for links to a victim while the removal runs.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "runtime/unique_fd.h"
#include "tree_removal.h"
#include "unit/swapper.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

UniqueFd open_directory(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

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
  auto freed = remove_tree(parent.get(), "freed");
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, 10u);
  ASSERT_TRUE(remove_tree(parent.get(), "top")) << "deep tree";
  EXPECT_FALSE(fs::exists(dir / "top"));
  ASSERT_TRUE(remove_tree(parent.get(), "alias"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "alias")));
  auto file = remove_tree(parent.get(), "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "Not a directory (os error 20)");
  auto missing = remove_tree(parent.get(), "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_regular_file(dir / "victim/keep"));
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
    auto removed = remove_tree(parent.get(), "tree");
    swaps += swapper.stop();
    ++trees;
    if (!removed) fs::remove_all(dir / "tree");  // a tree that changed under it may be left; never the victim
    ASSERT_EQ(std::distance(fs::directory_iterator(dir / "victim"), fs::directory_iterator()), 20)
        << "after " << trees << " trees";
  }
  EXPECT_GT(swaps, 0);
}

}  // namespace
}  // namespace cairnvault
