/*
 * Keeps removed backups on disk, one entry each, until their space is freed. An entry is made with
 * its origin first, then move_in renames the backup into it; from there move_out takes the backup
 * back, or free deletes it together with the entry. The steps on a single entry work on the
 * descriptor that make_entry or open_entry gives, the others on the area's own. No state beyond
 * that descriptor is held in memory: origin, holds_backup and entries read the disk anew each
 * time.
 */
#include "backup_area/removal_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "backup_area/tree_removal.h"
#include "runtime/file_io.h"

namespace cairnvault {
namespace {

using cairnshared::os_error;
using cairnshared::Result;

constexpr char kOriginName[] = "origin";
constexpr char kBackupName[] = "backup";
constexpr std::size_t kLargestOrigin = 1 << 20;
constexpr std::size_t kTimeLength = 16;  // YYYYmmddTHHMMSSZ
constexpr std::size_t kRandomDigits = 16;

// Has to come straight after the failed call, before another one can overwrite errno.
std::unexpected<cairnshared::Error> system_error() {
  return std::unexpected(os_error(errno));
}

// fsync of a directory known by any descriptor (an O_PATH one cannot be synced itself).
Result<void> sync_directory(int directory) {
  const UniqueFd readable(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid() || ::fsync(readable.get()) != 0) return system_error();
  return {};
}

Result<UniqueFd> open_directory(int parent, const char* name) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return system_error();
  return fd;
}

std::string origin_text(const EntryOrigin& origin) {
  return boost::json::serialize(boost::json::object{{"module", origin.module}, {"dir", origin.dir}}) + "\n";
}

// Broken JSON, a value that is no object, and a member that is missing or not a string all end in
// the same EBADMSG, because each failed step leaves a null pointer for the next.
Result<EntryOrigin> parse_origin(const std::string& text) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  const boost::json::object* object = ec ? nullptr : value.if_object();
  const boost::json::value* module = object ? object->if_contains("module") : nullptr;
  const boost::json::value* dir = object ? object->if_contains("dir") : nullptr;
  if (module == nullptr || !module->is_string() || dir == nullptr || !dir->is_string()) {
    return std::unexpected(os_error(EBADMSG));
  }
  return EntryOrigin{std::string(module->get_string()), std::string(dir->get_string())};
}

}  // namespace

Result<RemovalArea> RemovalArea::open(int backup_dir, bool create) {
  if (create && ::mkdirat(backup_dir, kRemovalAreaName, 0700) == 0) {
    // Syncing the parent makes the new directory's name outlast a crash.
    if (auto synced = sync_directory(backup_dir); !synced) return std::unexpected(synced.error());
  } else if (create && errno != EEXIST) {
    return system_error();
  }
  // EEXIST says only that something has the name; whether it is a directory is settled by this
  // opening.
  auto fd = open_directory(backup_dir, kRemovalAreaName);
  if (!fd) return std::unexpected(fd.error());
  return RemovalArea(std::move(*fd));
}

std::string RemovalArea::new_entry_name(std::int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  // One byte more than the stamp, for the terminating zero that strftime writes. Time 0 gives
  // 19700101T000000Z.
  char stamp[kTimeLength + 1];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::uint64_t random = 0;
  while (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random) && errno == EINTR) {
  }
  return fmt::format("{}-{:016x}", stamp, random);
}

bool RemovalArea::is_entry_name(std::string_view name) {
  // The length must be 16 + 1 + 16 = 33; testing it first also keeps the index of the dash within
  // the name.
  if (name.size() != kTimeLength + 1 + kRandomDigits || name[kTimeLength] != '-') return false;
  const auto hex = name.substr(kTimeLength + 1);
  return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<UniqueFd> RemovalArea::make_entry(const std::string& entry, const EntryOrigin& origin) const {
  // Fails if the entry already exists, so two removals never share one.
  if (::mkdirat(fd(), entry.c_str(), 0700) != 0) return system_error();
  auto directory = open_directory(fd(), entry.c_str());
  if (!directory) return directory;
  const UniqueFd file(
      ::openat(directory->get(), kOriginName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return system_error();
  if (auto written = write_all(file.get(), origin_text(origin)); !written) {
    return std::unexpected(written.error());
  }
  return directory;
}

Result<UniqueFd> RemovalArea::open_entry(const std::string& entry) const {
  return open_directory(fd(), entry.c_str());
}

Result<void> RemovalArea::move_in(int parent, const std::string& name, int entry) {
  if (::renameat2(parent, name.c_str(), entry, kBackupName, RENAME_NOREPLACE) != 0) return system_error();
  return sync_directory(entry);
}

Result<void> RemovalArea::move_out(int entry, int parent, const std::string& name) {
  // The rename decides: if a sync after it fails, an error is returned although the backup already
  // stands under its old name again.
  if (::renameat2(entry, kBackupName, parent, name.c_str(), RENAME_NOREPLACE) != 0) return system_error();
  if (auto synced = sync_directory(parent); !synced) return synced;
  return sync_directory(entry);
}

Result<EntryOrigin> RemovalArea::origin(int entry) {
  const UniqueFd file(::openat(entry, kOriginName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return system_error();
  auto text = read_all(file.get(), kLargestOrigin);
  if (!text) return std::unexpected(text.error());
  return parse_origin(*text);
}

Result<bool> RemovalArea::holds_backup(int entry) {
  struct stat status;
  // Not following links, so a backup that is itself a link counts as held even when its target is
  // gone.
  if (::fstatat(entry, kBackupName, &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Only ENOENT means no backup. Any other failure is passed on, so that free stops there instead
  // of going on to delete the entry as an empty one.
  if (errno == ENOENT) return false;
  return system_error();
}

Result<std::uint64_t> RemovalArea::free(const std::string& entry) const {
  auto directory = open_entry(entry);
  if (!directory) return std::unexpected(directory.error());
  std::uint64_t freed = 0;
  // The backup first: its origin stays beside whatever of it is left, should the removal stop half-way.
  auto held = holds_backup(directory->get());
  if (!held) return std::unexpected(held.error());
  if (*held) {
    auto removed = remove_tree(directory->get(), kBackupName,
                               fmt::format("{}/{}/{}", kRemovalAreaName, entry, kBackupName));
    if (!removed) return removed;
    // Stays 0 for an entry without a backup.
    freed += *removed;
  }
  // What is left is the entry's own origin file: not the backup's space.
  auto rest = remove_tree(fd(), entry, fmt::format("{}/{}", kRemovalAreaName, entry));
  if (!rest) return rest;
  return freed;
}

Result<std::vector<std::string>> RemovalArea::entries() const {
  // A descriptor of its own, because closedir closes the one it was given, and the area's must
  // stay open. It also starts each listing at the beginning.
  const int listing = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return system_error();
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
  if (!dir) {
    ::close(listing);
    return system_error();
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_entry_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  if (errno != 0) return system_error();
  return names;
}

}  // namespace cairnvault
