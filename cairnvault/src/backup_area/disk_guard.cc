/*
 * Recognises whether backup_dir and the modules mounted below it are still on the disks they were
 * on, by comparing random ids. Each id is kept twice: in a marker file on the disk itself and in a
 * JSON record under state_dir. refresh loads the record, adopts or writes backup_dir's marker, and
 * then takes in modules found on a mount of their own. The check methods compare a recorded id
 * with the marker read through a descriptor the caller has opened. The record held in memory is
 * shared under one mutex, and names without a recorded id pass unchecked.
 */
#include "backup_area/disk_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "backup_area/mount_id.h"
#include "backup_area/node_names.h"
#include "cairnshared/utf8.h"
#include "runtime/file_io.h"
#include "runtime/unique_fd.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using cairnshared::os_error;
using cairnshared::Result;

constexpr char kRecordName[] = "backup-disks.json";
// Two 64-bit numbers at 16 hex digits each.
constexpr std::size_t kIdDigits = 32;
constexpr std::size_t kLargestIdFile = 4096;
constexpr std::size_t kLargestRecord = 16 << 20;
// What a marker that holds no id is taken to hold: it matches no id, and is kept as it is.
constexpr char kUnreadableId[] = "unreadable";

// Reads errno, so it has to be called before anything else can change it.
std::unexpected<cairnshared::Error> system_error() {
  return std::unexpected(os_error(errno));
}

// The kind lets callers tell a missing or foreign disk from an ordinary system error.
std::unexpected<cairnshared::Error> unavailable(std::string text) {
  return cairnshared::fail(std::move(text), cairnshared::ErrorKind::area_unavailable);
}

// Upper-case digits do not pass; new_id writes lower-case ones.
bool is_id(std::string_view text) {
  return text.size() == kIdDigits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string new_id() {
  std::uint64_t random[2] = {0, 0};
  while (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random) && errno == EINTR) {
  }
  // The padding keeps leading zeros, so the text has 32 digits whatever the numbers are, as is_id
  // demands.
  return fmt::format("{:016x}{:016x}", random[0], random[1]);
}

// The id a marker or an older version's record holds, on a line of its own; nullopt when there is no file.
Result<std::optional<std::string>> read_id(int directory, const char* name) {
  // O_NOFOLLOW refuses a link in the marker's place, and O_NONBLOCK keeps the open from hanging on
  // a FIFO put there.
  const UniqueFd file(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // Only a missing file means "no marker". Anything else, such as a link or a denied access, is
    // an error, so callers do not write a new marker because the old one could not be read.
    if (errno == ENOENT) return std::nullopt;
    return system_error();
  }
  auto text = read_all(file.get(), kLargestIdFile);
  if (!text) return std::unexpected(text.error());
  // Drops the single newline that write_marker adds; a second one would remain and fail is_id.
  if (text->ends_with('\n')) text->pop_back();
  if (!is_id(*text)) return std::string(kUnreadableId);
  return std::move(*text);
}

// Writes a new marker, synced with its directory; never over a file that is there.
Result<void> write_marker(int directory, const char* name, const std::string& id) {
  const UniqueFd file(::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return system_error();
  if (auto written = write_all(file.get(), id + "\n"); !written) return written;
  // The file's contents are synced before the directory that names it, so a marker's name does not
  // reach the disk for good ahead of its id.
  if (::fsync(file.get()) != 0) return system_error();
  return sync_directory(directory);
}

// backup_dir's marker directory.
Result<UniqueFd> open_node_dir(int backup_dir) {
  UniqueFd fd(::openat(backup_dir, kNodeDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return system_error();
  return fd;
}

// The same, made (mode 0700, synced) when it is missing.
Result<UniqueFd> make_node_dir(int backup_dir) {
  // Another run may have made the directory already, so EEXIST is as good as success, and only a
  // new entry needs backup_dir synced.
  if (::mkdirat(backup_dir, kNodeDirName, 0700) == 0) {
    if (auto synced = sync_directory(backup_dir); !synced) return std::unexpected(synced.error());
  } else if (errno != EEXIST) {
    return system_error();
  }
  return open_node_dir(backup_dir);
}

// A missing marker directory and a missing marker file in it both give nullopt.
Result<std::optional<std::string>> backup_dir_marker(int backup_dir) {
  auto node_dir = open_node_dir(backup_dir);
  if (!node_dir) {
    if (node_dir.error().code == ENOENT) return std::nullopt;
    return std::unexpected(node_dir.error());
  }
  return read_id(node_dir->get(), kAreaMarkerName);
}

Result<std::string> mark_backup_dir(int backup_dir) {
  auto node_dir = make_node_dir(backup_dir);
  if (!node_dir) return std::unexpected(node_dir.error());
  std::string id = new_id();
  if (auto written = write_marker(node_dir->get(), kAreaMarkerName, id); !written) {
    return std::unexpected(written.error());
  }
  // The id is handed out only after its marker is on the disk, so the record cannot name an id
  // that was never written there.
  return id;
}

// A module's marker, written when it has none.
Result<std::string> module_marker(int module, bool& marked) {
  auto present = read_id(module, kVolumeMarkerName);
  if (!present) return std::unexpected(present.error());
  // A marker already there is adopted, so a disk keeps its id even when the record no longer lists
  // it.
  if (*present) return std::move(**present);
  std::string id = new_id();
  if (auto written = write_marker(module, kVolumeMarkerName, id); !written) {
    return std::unexpected(written.error());
  }
  marked = true;
  return id;
}

std::unexpected<cairnshared::Error> damaged(const std::string& record, std::string_view why) {
  return cairnshared::fail(fmt::format(texts::kDiskRecordDamaged, record, why));
}

}  // namespace

// Only puts the paths together; nothing is read before load or refresh. The older record lies
// beside the database: for "/x/db" it is "/x/db.backup-area".
DiskGuard::DiskGuard(const cairnshared::Config& config)
    : backup_dir_(config.backup_dir),
      record_((fs::path(config.state_dir) / kRecordName).native()),
      old_record_(config.database_path + ".backup-area") {}

// Reads the record once per object and expects the caller to hold mutex_. After a failure loaded_
// stays false, so the next call tries again.
Result<void> DiskGuard::load_record() {
  if (loaded_) return {};
  const UniqueFd file(::open(record_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // Only a missing file counts as "no record yet". Treating a denied access the same way would
    // make a node with guarded disks start over with an empty record.
    if (errno != ENOENT && errno != ENOTDIR) return system_error();
    // A record of an older version: backup_dir's id alone, stored again in the new record by the refresh.
    auto old = read_id(AT_FDCWD, old_record_.c_str());
    if (!old) return std::unexpected(old.error());
    if (*old) known_.backup_dir = std::move(**old);
    loaded_ = true;
    return {};
  }
  auto text = read_all(file.get(), kLargestRecord);
  if (!text) return std::unexpected(text.error());
  boost::system::error_code ec;
  const json::value value = json::parse(*text, ec);
  const json::object* top = ec ? nullptr : value.if_object();
  // Nothing has been taken over at this point or at the checks below, so a damaged record leaves
  // known_ as it was.
  if (top == nullptr) return damaged(record_, "not a JSON object");
  Record record;
  // Either key may be absent: no backup_dir means its id is still to be taken, no modules means
  // none is guarded.
  if (const json::value* id = top->if_contains("backup_dir")) {
    if (!id->is_string() || !is_id(id->get_string())) return damaged(record_, "backup_dir is no id");
    record.backup_dir = std::string(id->get_string());
  }
  if (const json::value* modules = top->if_contains("modules")) {
    if (!modules->is_object()) return damaged(record_, "modules is no object");
    for (const auto& [name, id] : modules->get_object()) {
      if (!id.is_string() || !is_id(id.get_string())) return damaged(record_, "a module's id is no id");
      record.modules.emplace(std::string(name), std::string(id.get_string()));
    }
  }
  // Replaced in one step, after every entry has passed.
  known_ = std::move(record);
  loaded_ = true;
  return {};
}

// Writes the whole record given, not known_, so that a caller can store a changed copy before
// adopting it.
Result<void> DiskGuard::store_record(const Record& record) const {
  json::object top;
  if (record.backup_dir) top["backup_dir"] = *record.backup_dir;
  json::object modules;
  for (const auto& [name, id] : record.modules) modules[name] = id;
  top["modules"] = std::move(modules);
  return replace_file(fs::path(record_), json::serialize(top) + "\n", {0600});
}

// There are three cases. Without a known id, the disk's marker is adopted or a new one written,
// and the record stored. With an id and a record file, nothing is left to do. With an id but no
// file, as after reading an older version's record, only the storing remains.
Result<void> DiskGuard::guard_backup_dir(Refreshed& refreshed) {
  const bool stored = ::access(record_.c_str(), F_OK) == 0;
  if (!known_.backup_dir) {
    const UniqueFd directory(::open(backup_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return {};  // missing: taken once it is there
    auto marker = backup_dir_marker(directory.get());
    if (!marker) return std::unexpected(marker.error());
    if (*marker) {
      known_.backup_dir = std::move(**marker);
    } else {
      auto id = mark_backup_dir(directory.get());
      if (!id) return std::unexpected(id.error());
      known_.backup_dir = std::move(*id);
      refreshed.backup_dir_marked = true;
    }
  } else if (stored) {
    return {};
  }
  // If this fails while no record file exists, known_ still holds the id, and the next refresh
  // comes back here without marking the disk again.
  if (auto written = store_record(known_); !written) return written;
  refreshed.backup_dir_recorded = true;
  return {};
}

// Problems with one module do not stop the others: the first error is kept in refreshed.failed and
// the loop goes on.
void DiskGuard::guard_mounted_modules(Refreshed& refreshed) {
  const int listing = ::open(backup_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
  // On success the DIR owns listing, and closedir closes it. On failure it does not, so the
  // descriptor has to be closed by hand.
  if (!dir) {
    ::close(listing);
    return;
  }
  // Only a backup_dir that is the one recorded has its modules guarded.
  if (!check_backup_dir_against(known_.backup_dir, listing, 0)) return;
  // A plain directory has the same mount id as backup_dir; a module on a disk of its own has a
  // different one, and only such modules are guarded.
  auto own_mount = mount_id(listing, "");
  if (!own_mount) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // A module already recorded is passed over, so another disk mounted in its place does not get
    // its id accepted here.
    if (name == "." || name == ".." || is_node_name(name) || known_.modules.contains(name)) continue;
    // Some file systems do not report entry types. Those entries go on, and O_DIRECTORY below
    // sorts out what is no directory.
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    // Module names go into the record as JSON text, and into rsync module files as text anyway.
    if (!cairnshared::utf8::is_valid(name)) continue;
    auto mount = mount_id(listing, entry->d_name);
    if (!mount || *mount == *own_mount) continue;
    const UniqueFd module(::openat(listing, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!module.valid()) continue;
    bool marked = false;
    auto id = module_marker(module.get(), marked);
    if (!id) {
      if (!refreshed.failed) refreshed.failed = id.error();
      continue;
    }
    // The grown copy is stored first and adopted after, so known_ gains no module that the file
    // lacks. If storing fails, the marker is already on the disk, and the next refresh finds it
    // and tries the record again.
    Record grown = known_;
    grown.modules.emplace(std::string(name), *id);
    if (auto stored = store_record(grown); !stored) {
      if (!refreshed.failed) refreshed.failed = stored.error();
      continue;
    }
    known_ = std::move(grown);
    refreshed.modules_marked.emplace_back(name);
  }
}

// Holds mutex_ from start to end, disk work included, so checks that need the lock wait until it
// is done. The order matters: modules are compared against backup_dir's id, which the first two
// steps provide.
DiskGuard::Refreshed DiskGuard::refresh() {
  std::lock_guard lock(mutex_);
  Refreshed refreshed;
  if (auto loaded = load_record(); !loaded) {
    refreshed.failed = loaded.error();
    return refreshed;
  }
  if (auto guarded = guard_backup_dir(refreshed); !guarded) {
    refreshed.failed = guarded.error();
    return refreshed;
  }
  // There is still no id when backup_dir could not be opened; its modules are then left for a
  // later refresh.
  if (known_.backup_dir) guard_mounted_modules(refreshed);
  return refreshed;
}

// Reads the record but writes neither marker nor record. The result tells whether an id for
// backup_dir is known.
Result<bool> DiskGuard::load() {
  std::lock_guard lock(mutex_);
  if (auto loaded = load_record(); !loaded) return std::unexpected(loaded.error());
  return known_.backup_dir.has_value();
}

Result<void> DiskGuard::check_backup_dir(int fd, int open_errno) const {
  std::optional<std::string> id;
  {
    std::lock_guard lock(mutex_);
    // Before the record is read, nothing is checked (a tool, or a test, that reads only).
    if (!loaded_) return open_errno == 0 ? Result<void>{} : std::unexpected(os_error(open_errno));
    // Copied so that the marker is read without the lock, and a slow disk does not hold up other
    // checks.
    id = known_.backup_dir;
  }
  return check_backup_dir_against(id, fd, open_errno);
}

// Takes the id as an argument and does no locking, so it serves both guard_mounted_modules, which
// runs under refresh's lock, and check_backup_dir, which has released its own.
Result<void> DiskGuard::check_backup_dir_against(const std::optional<std::string>& id, int fd,
                                                 int open_errno) const {
  if (open_errno == ENOENT) return unavailable(fmt::format(texts::kAreaMissing, backup_dir_));
  if (open_errno != 0) return std::unexpected(os_error(open_errno));
  if (!id) return {};
  auto marker = backup_dir_marker(fd);
  if (!marker) return std::unexpected(marker.error());
  // Both sides are optionals, so a directory with no marker differs from a recorded id as well.
  // That catches the empty mount point left behind when the disk is not mounted.
  if (*marker != id) return unavailable(fmt::format(texts::kAreaForeign, backup_dir_));
  return {};
}

Result<void> DiskGuard::check_module(std::string_view name, int module_fd) const {
  std::optional<std::string> id;
  {
    std::lock_guard lock(mutex_);
    if (auto found = known_.modules.find(name); found != known_.modules.end()) id = found->second;
  }
  // An unguarded module passes without any disk access.
  if (!id) return {};
  auto marker = read_id(module_fd, kVolumeMarkerName);
  if (!marker) return std::unexpected(marker.error());
  // As for backup_dir, a missing marker counts as a different disk.
  if (*marker != id) {
    return unavailable(fmt::format(texts::kModuleForeign, cairnshared::utf8::lossy(name),
                                   (fs::path(backup_dir_) / name).native()));
  }
  return {};
}

// Does not look at the disk: the caller must have found the directory missing, and this only says
// whether that matters for the name.
Result<void> DiskGuard::check_module_missing(std::string_view name) const {
  std::lock_guard lock(mutex_);
  if (!known_.modules.contains(name)) return {};
  return unavailable(fmt::format(texts::kModuleMissing, cairnshared::utf8::lossy(name),
                                 (fs::path(backup_dir_) / name).native()));
}

// Returns copies, so the caller can use the names after the lock is released.
std::vector<std::string> DiskGuard::guarded_modules() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, id] : known_.modules) names.push_back(name);
  return names;
}

}  // namespace cairnvault
