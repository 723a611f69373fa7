#include "tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::os_error;
using cairnshared::Result;

// Directories this deep and deeper are closed while the walk is below them and opened again through ".."
// when it comes back, so that a tree of any depth needs a bounded number of descriptors.
constexpr std::size_t kOpenLevels = 64;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// One directory on the way down: open while the walk reads it, or closed (deep levels) and known by its
// identity so that reopening it through ".." can tell whether it is still the same directory.
struct Level {
  std::unique_ptr<DIR, CloseDir> dir;
  dev_t device;
  ino_t inode;
  std::string name;  // in the level above
};

Result<void> unlink_entry(int directory, const char* name, int flags) {
  if (::unlinkat(directory, name, flags) == 0 || errno == ENOENT) return {};
  return std::unexpected(os_error(errno));
}

// Opens `name` in `directory` as a directory without following a link. nullopt: it is not (or no longer) a
// directory, or is gone.
Result<std::optional<Level>> open_level(int directory, const char* name) {
  const int fd = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return std::nullopt;
    return std::unexpected(os_error(errno));
  }
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error(error));
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error(error));
  }
  return Level{std::unique_ptr<DIR, CloseDir>(dir), status.st_dev, status.st_ino, name};
}

// Opens the closed level `above` again, through ".." of the level `below` that the walk leaves.
Result<void> reopen_above(Level& above, const Level& below) {
  auto reopened = open_level(::dirfd(below.dir.get()), "..");
  if (!reopened) return std::unexpected(reopened.error());
  if (!*reopened || (*reopened)->device != above.device || (*reopened)->inode != above.inode) {
    return cairnshared::fail(texts::kTreeChanged);
  }
  above.dir = std::move((*reopened)->dir);
  return {};
}

// What removing the entry frees: a regular file's size when this is its last name.
std::uint64_t freed_by(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

Result<std::uint64_t> remove_directory_tree(int parent, Level top) {
  std::uint64_t freed = 0;
  std::vector<Level> levels;
  levels.push_back(std::move(top));
  while (!levels.empty()) {
    const int current = ::dirfd(levels.back().dir.get());
    errno = 0;
    const dirent* entry = ::readdir(levels.back().dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_error(errno));
      // Empty now: it goes from the level above.
      Level done = std::move(levels.back());
      levels.pop_back();
      if (!levels.empty() && !levels.back().dir) {
        if (auto reopened = reopen_above(levels.back(), done); !reopened)
          return std::unexpected(reopened.error());
      }
      const int above = levels.empty() ? parent : ::dirfd(levels.back().dir.get());
      done.dir.reset();
      if (auto removed = unlink_entry(above, done.name.c_str(), AT_REMOVEDIR); !removed) {
        return std::unexpected(removed.error());
      }
      continue;
    }
    const char* name = entry->d_name;
    if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
    struct stat status;
    if (entry->d_type != DT_DIR) {
      if (::fstatat(current, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(os_error(errno));
      }
    }
    if (entry->d_type != DT_DIR && !S_ISDIR(status.st_mode)) {
      if (::unlinkat(current, name, 0) == 0) {
        freed += freed_by(status);
        continue;
      }
      if (errno == ENOENT) continue;
      if (errno != EISDIR) return std::unexpected(os_error(errno));
      // It became a directory since it was read: it is walked like one.
    }
    auto below = open_level(current, name);
    if (!below) return std::unexpected(below.error());
    if (!*below) {
      // A link or a file by now: it goes as that.
      if (auto removed = unlink_entry(current, name, 0); !removed) return std::unexpected(removed.error());
      continue;
    }
    if (levels.size() >= kOpenLevels) levels.back().dir.reset();
    levels.push_back(std::move(**below));
  }
  return freed;
}

}  // namespace

Result<std::uint64_t> remove_tree(int parent, const std::string& name) {
  // A link loses only the link; anything but a directory is refused.
  auto link_or_refused = [&](const struct stat& status) -> Result<std::uint64_t> {
    if (!S_ISLNK(status.st_mode)) return std::unexpected(os_error(ENOTDIR));
    if (auto removed = unlink_entry(parent, name.c_str(), 0); !removed)
      return std::unexpected(removed.error());
    return 0;
  };
  struct stat status;
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (!S_ISDIR(status.st_mode)) return link_or_refused(status);
  auto top = open_level(parent, name.c_str());
  if (!top) return std::unexpected(top.error());
  if (!*top) {
    // Changed since the status query; what is gone needs nothing.
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return 0;
      return std::unexpected(os_error(errno));
    }
    return link_or_refused(status);
  }
  return remove_directory_tree(parent, std::move(**top));
}

}  // namespace cairnvault
