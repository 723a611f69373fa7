/*
 * Reads and writes descriptors to the end, and makes new names and contents durable by syncing
 * both the file and the directory that holds it. Replacing a file goes through a temporary in the
 * same directory: mode and owner first, then content, fsync, close, rename and a sync of the
 * directory, the first failure skipping the steps that follow. The overloads that take a path open
 * the parent directory and work on that descriptor.
 */
#include "runtime/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "runtime/unique_fd.h"

namespace cairnvault {
namespace {

// Reads errno, so it has to come straight after the call that failed.
std::unexpected<cairnshared::Error> system_error() {
  return std::unexpected(cairnshared::os_error(errno));
}

// The temporary's mode and owner made the file's, where there is one.
cairnshared::Result<void> take_on_mode_and_owner(int directory, const std::string& name, int temporary) {
  // A link in the file's place is replaced by the file: it takes the mode and owner of what the link led
  // to, never the link's own 0777; a link that leads nowhere leaves the new file's.
  struct stat status;
  if (::fstatat(directory, name.c_str(), &status, 0) != 0) {
    if (errno == ENOENT) return {};
    return system_error();
  }
  if (!S_ISREG(status.st_mode)) return {};
  // Without the privilege to give files away the owner stays this process's, and only the mode is
  // carried over. The mode comes second because a change of owner can clear the set-user-ID and
  // set-group-ID bits.
  if (::fchown(temporary, status.st_uid, status.st_gid) != 0 && errno != EPERM) return system_error();
  if (::fchmod(temporary, status.st_mode & 07777) != 0) return system_error();
  return {};
}

}  // namespace

cairnshared::Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    // A write may take only part: of 10 bytes with 4 written, the next round offers the last 6.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

cairnshared::Result<std::string> read_all(int fd, std::size_t limit) {
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    if (got == 0) return content;
    // Checked before appending, and exactly `limit` bytes still pass: with a limit of 5000, reads
    // of 4096 and 904 are accepted, one byte more is not.
    if (content.size() + static_cast<std::size_t>(got) > limit) {
      return std::unexpected(cairnshared::os_error(EFBIG));
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

cairnshared::Result<void> sync_directory(int directory) {
  // fsync refuses an O_PATH descriptor, so the same directory is opened again for reading.
  const UniqueFd readable(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid() || ::fsync(readable.get()) != 0) return system_error();
  return {};
}

cairnshared::Result<void> replace_file(int directory, const std::string& name, std::string_view content,
                                       FileMode mode) {
  // The name cut short, so that the temporary's stays within the longest a file may have (255 bytes) when
  // the file's is about that long (a module's file, say).
  const std::string temporary = fmt::format(".{}.{}.tmp", std::string_view(name).substr(0, 200), ::getpid());
  UniqueFd file(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                         mode.mode));
  if (!file.valid()) return system_error();
  cairnshared::Result<void> done;
  if (mode.exact) {
    // The mode given to openat was cut by the umask: 0644 under a umask of 077 made 0600.
    if (::fchmod(file.get(), mode.mode) != 0) done = system_error();
  } else {
    done = take_on_mode_and_owner(directory, name, file.get());
  }
  if (done) done = write_all(file.get(), content);
  // Synced before the rename, or a power cut could leave the name on a file whose content never
  // reached the disk.
  if (done && ::fsync(file.get()) != 0) done = system_error();
  if (done && ::close(file.release()) != 0) done = system_error();
  if (done && ::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) done = system_error();
  if (!done) {
    ::unlinkat(directory, temporary.c_str(), 0);
    return done;
  }
  // The rename has already happened, so an error from here means the new content is in place but
  // may not survive a power cut.
  return sync_directory(directory);
}

namespace {

UniqueFd parent_directory(const std::filesystem::path& path) {
  // A bare file name has an empty parent, which open() would reject; "." stands for it.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  return UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

cairnshared::Result<void> sync_parent_directory(const std::filesystem::path& path) {
  const UniqueFd directory = parent_directory(path);
  if (!directory.valid()) return system_error();
  return sync_directory(directory.get());
}

cairnshared::Result<void> create_directories_synced(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;  // the deepest first
  // For /a/b/c where only /a exists this collects /a/b/c, then /a/b. A relative path ends at the
  // empty parent, an absolute one at the root, which is its own parent.
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    std::error_code absent;
    if (std::filesystem::exists(at, absent)) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  if (missing.empty()) return {};
  std::error_code unmade;
  std::filesystem::create_directories(path, unmade);
  if (unmade) return std::unexpected(cairnshared::os_error(unmade));
  // From the top down: /a/b is synced into /a before /a/b/c into /a/b.
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (auto synced = sync_parent_directory(*made); !synced) return synced;
  }
  return {};
}

cairnshared::Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                                       FileMode mode) {
  const UniqueFd directory = parent_directory(path);
  if (!directory.valid()) return system_error();
  return replace_file(directory.get(), path.filename().native(), content, mode);
}

}  // namespace cairnvault
