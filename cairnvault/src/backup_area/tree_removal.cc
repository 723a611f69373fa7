#include "backup_area/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cairnshared/utf8.h"
#include "runtime/stop_request.h"
#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::Error;
using cairnshared::os_error;
using cairnshared::Result;

// At most this many directories of the walk are open at once, the top one included.
constexpr std::size_t kOpenLevels = 64;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// One directory on the way down: open while the walk may read it, or closed and known by its identity so
// that opening it again can tell whether it is still the same directory.
struct Level {
  std::unique_ptr<DIR, CloseDir> dir;
  dev_t device;
  ino_t inode;
  std::string name;  // in the level above
};

// Why a name could not be opened as a directory of the tree.
enum class NotOpened { gone_or_not_a_directory, mount_point };

// Opens `name` in `directory` as a directory of the tree: never through a link, never into another mount.
Result<std::variant<Level, NotOpened>> open_level(int directory, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return NotOpened::gone_or_not_a_directory;
    if (errno == EXDEV) return NotOpened::mount_point;
    return std::unexpected(os_error(errno));
  }
  struct stat status;
  DIR* dir = nullptr;
  if (::fstat(static_cast<int>(fd), &status) != 0 || (dir = ::fdopendir(static_cast<int>(fd))) == nullptr) {
    const int error = errno;
    ::close(static_cast<int>(fd));
    return std::unexpected(os_error(error));
  }
  return Level{std::unique_ptr<DIR, CloseDir>(dir), status.st_dev, status.st_ino, name};
}

// The error of the entry at `path` (a text of any bytes) as people read it: "{path}: {why}".
std::unexpected<Error> failed_at(std::string_view path, const Error& error) {
  return std::unexpected(
      Error{.kind = error.kind,
            .text = fmt::format(texts::kFailedAtPath, cairnshared::utf8::lossy(path), error.text),
            .code = error.code});
}

// What removing the entry frees: a regular file's size when this is its last name.
std::uint64_t freed_by(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The walk below the top directory: the levels from the top down to the directory being read, of which
// the top, the deepest and a few between are open.
class Walk {
 public:
  Walk(int parent, std::string_view shown, Level top, RemovalPace pace)
      : parent_(parent), shown_(shown), pace_(pace) {
    levels_.push_back(std::move(top));
    open_.push_back(0);
  }

  Result<std::uint64_t> run() {
    std::uint64_t freed = 0;
    while (!levels_.empty()) {
      DIR* dir = levels_.back().dir.get();
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return fail_at(levels_.size() - 1, levels_.back().name, os_error(errno));
        if (auto left = leave_level(); !left) return std::unexpected(left.error());
        continue;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The rest of the tree waits, with the backup's row, for the next start.
      if (stop_requested()) return fail_at(levels_.size(), name, Error{.text = texts::kRemovalStopped});
      auto removed = remove_entry(::dirfd(dir), std::string(name), entry->d_type);
      if (!removed) return std::unexpected(removed.error());
      freed += *removed;
    }
    return freed;
  }

 private:
  // The deepest level is read to its end: it is removed from the level above, opened again if need be.
  Result<void> leave_level() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    open_.pop_back();
    done.dir.reset();
    if (!levels_.empty() && !levels_.back().dir) {
      if (auto reopened = reopen_deepest(); !reopened) return reopened;
    }
    const int above = levels_.empty() ? parent_ : ::dirfd(levels_.back().dir.get());
    if (::unlinkat(above, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail_at(levels_.size(), done.name, os_error(errno));
    }
    paced();
    return {};
  }

  // Removes one entry of the deepest level, or goes down into it when it is a directory.
  Result<std::uint64_t> remove_entry(int current, const std::string& name, unsigned char type) {
    struct stat status;
    if (type != DT_DIR) {
      if (::fstatat(current, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return 0;
        return fail_at(levels_.size(), name, os_error(errno));
      }
      if (!S_ISDIR(status.st_mode)) {
        if (::unlinkat(current, name.c_str(), 0) == 0) {
          paced();
          return freed_by(status);
        }
        if (errno == ENOENT) return 0;
        if (errno != EISDIR) return fail_at(levels_.size(), name, os_error(errno));
        // It became a directory since it was read: it is walked like one.
      }
    }
    auto below = open_level(current, name);
    if (!below) return fail_at(levels_.size(), name, below.error());
    if (auto* not_opened = std::get_if<NotOpened>(&*below)) {
      if (*not_opened == NotOpened::mount_point) {
        return fail_at(levels_.size(), name, Error{.text = texts::kMountPointNotEntered});
      }
      // A link or a file by now: it goes as that.
      if (::unlinkat(current, name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail_at(levels_.size(), name, os_error(errno));
      }
      return 0;
    }
    push(std::move(std::get<Level>(*below)));
    return 0;
  }

  // Opens the deepest level again, name by name from the nearest open level above it; each must still be
  // the directory the walk went down through.
  Result<void> reopen_deepest() {
    const std::size_t deepest = levels_.size() - 1;
    for (std::size_t depth = open_.back() + 1; depth <= deepest; ++depth) {
      Level& level = levels_[depth];
      auto reopened = open_level(::dirfd(levels_[depth - 1].dir.get()), level.name);
      if (!reopened) return fail_at(depth, level.name, reopened.error());
      auto* same = std::get_if<Level>(&*reopened);
      if (same == nullptr || same->device != level.device || same->inode != level.inode) {
        const bool mounted = same == nullptr && std::get<NotOpened>(*reopened) == NotOpened::mount_point;
        return fail_at(depth, level.name,
                       Error{.text = mounted ? texts::kMountPointNotEntered : texts::kTreeChanged});
      }
      level.dir = std::move(same->dir);
      open_.push_back(depth);
      keep_open_levels_bounded();
    }
    return {};
  }

  // One entry gone; after a batch of them, the tree's file system is synced through the top directory (open
  // while the walk is below it). A sync that fails is another writer's to see: the removal goes on.
  void paced() {
    if (pace_.entries_per_sync == 0 || levels_.empty() || ++since_sync_ < pace_.entries_per_sync) return;
    since_sync_ = 0;
    (void)pace_.sync(::dirfd(levels_.front().dir.get()));
  }

  void push(Level level) {
    levels_.push_back(std::move(level));
    open_.push_back(levels_.size() - 1);
    keep_open_levels_bounded();
  }

  // With too many levels open, one is closed: never the top or the deepest, and first those whose depth
  // has the fewest trailing zero bits (the shallowest among equals). What stays open thins out towards the
  // top like a ruler's marks, so that going back up from any depth opens only a few levels per level.
  void keep_open_levels_bounded() {
    if (open_.size() <= kOpenLevels) return;
    auto rank = [](std::size_t depth) { return std::pair(std::countr_zero(depth), depth); };
    const auto victim = std::min_element(open_.begin() + 1, open_.end() - 1,
                                         [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    levels_[*victim].dir.reset();
    open_.erase(victim);
  }

  // The error of the entry `name` at `depth` below the top (the top itself at depth 0), named by its path.
  std::unexpected<Error> fail_at(std::size_t depth, std::string_view name, const Error& error) const {
    std::string path(shown_);
    for (std::size_t above = 1; above < depth; ++above) (path += '/') += levels_[above].name;
    if (depth > 0) (path += '/') += name;
    return failed_at(path, error);
  }

  const int parent_;
  const std::string_view shown_;
  std::vector<Level> levels_;
  std::vector<std::size_t> open_;  // the depths of the open levels, from the top down
  const RemovalPace pace_;
  std::size_t since_sync_ = 0;  // entries removed since the last sync
};

}  // namespace

Result<std::uint64_t> remove_tree(int parent, const std::string& name, std::string_view shown,
                                  RemovalPace pace) {
  // A link loses only the link; anything but a directory is refused.
  auto link_or_refused = [&](const struct stat& status) -> Result<std::uint64_t> {
    if (!S_ISLNK(status.st_mode)) return std::unexpected(os_error(ENOTDIR));
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    return 0;
  };
  struct stat status;
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (!S_ISDIR(status.st_mode)) return link_or_refused(status);
  auto top = open_level(parent, name);
  if (!top) return std::unexpected(top.error());
  if (auto* not_opened = std::get_if<NotOpened>(&*top)) {
    if (*not_opened == NotOpened::mount_point) {
      return failed_at(shown, Error{.text = texts::kMountPointNotEntered});
    }
    // Changed since the status query; what is gone needs nothing.
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return 0;
      return std::unexpected(os_error(errno));
    }
    return link_or_refused(status);
  }
  return Walk(parent, shown, std::move(std::get<Level>(*top)), pace).run();
}

}  // namespace cairnvault
