// Removes one directory tree with remove_tree, as a whole process, so that the removal can be timed against
// `rm -rf` and against the removal of another revision (bench/tree_removal_bench.py builds this file with
// that revision's tree_removal.cc too).
//   tree_removal_driver DIRECTORY NAME
// prints the bytes freed, or the error on standard error and exits 1.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "backup_area/tree_removal.h"

namespace {

// remove_tree as the revision at hand declares it: older ones took no text to name failures by.
template <class Name>
auto remove(int parent, const Name& name, int) -> decltype(cairnvault::remove_tree(parent, name, name)) {
  return cairnvault::remove_tree(parent, name, name);
}
template <class Name>
auto remove(int parent, const Name& name, long) {
  return cairnvault::remove_tree(parent, name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIRECTORY NAME\n", argv[0]);
    return 2;
  }
  const int parent = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto freed = remove(parent, std::string(argv[2]), 0);
  if (!freed) {
    std::fprintf(stderr, "%s\n", freed.error().text.c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*freed));
  return 0;
}
