#include "backup_area/area_identity.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "backup_area/removal_area.h"
#include "runtime/file_io.h"
#include "runtime/unique_fd.h"
#include "texts.h"

namespace cairnvault::area_identity {
namespace {

using cairnshared::os_error;
using cairnshared::Result;

constexpr std::size_t kIdDigits = 32;
constexpr std::size_t kLargestIdFile = 4096;

// What every opening of the backup area is checked against.
struct Expected {
  std::mutex mutex;
  bool set = false;
  std::optional<std::string> id;  // set, but empty: waiting for an adoption
};

Expected& expected() {
  static Expected state;
  return state;
}

std::unexpected<cairnshared::Error> unavailable(const char* text, std::string_view backup_dir) {
  return cairnshared::fail(fmt::format(fmt::runtime(text), backup_dir),
                           cairnshared::ErrorKind::area_unavailable);
}

// An id file holds the id on a line of its own; anything else there (a damaged file) is no id.
std::optional<std::string> parse_id(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  if (text.size() != kIdDigits || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

std::string new_id() {
  std::uint64_t random[2] = {0, 0};
  while (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random) && errno == EINTR) {
  }
  return fmt::format("{:016x}{:016x}", random[0], random[1]);
}

Result<std::optional<std::string>> read_id(int directory, const char* name) {
  const UniqueFd file(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(os_error(errno));
  }
  auto text = read_all(file.get(), kLargestIdFile);
  if (!text) return std::unexpected(text.error());
  // A file that holds no id is kept as it is, and matches no id.
  auto id = parse_id(std::move(*text));
  if (!id) return std::string("unreadable");
  return id;
}

// Writes `id` to `name` in `directory`, synced with its directory: into a new file only, or (`replace`)
// over what a file there held.
Result<void> write_id(int directory, const char* name, const std::string& id, bool replace = false) {
  const int how = replace ? O_TRUNC : O_EXCL;
  const UniqueFd file(::openat(directory, name, O_WRONLY | O_CREAT | how | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return std::unexpected(os_error(errno));
  if (auto written = write_all(file.get(), id + "\n"); !written) return written;
  if (::fsync(file.get()) != 0 || ::fsync(directory) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<void> write_record(const std::string& record, const std::string& id) {
  namespace fs = std::filesystem;
  const fs::path path(record);
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return std::unexpected(os_error(errno));
  const std::string temporary = path.filename().native() + ".tmp";
  if (auto written = write_id(directory.get(), temporary.c_str(), id, true); !written) return written;
  if (::renameat(directory.get(), temporary.c_str(), directory.get(), path.filename().c_str()) != 0 ||
      ::fsync(directory.get()) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

}  // namespace

std::string record_path(std::string_view database_path) {
  return fmt::format("{}.backup-area", database_path);
}

Result<std::optional<std::string>> read_marker(int backup_dir) {
  auto area = RemovalArea::open(backup_dir, false);
  if (!area) {
    if (area.error().code == ENOENT) return std::nullopt;
    return std::unexpected(area.error());
  }
  return read_id(area->fd(), kAreaMarkerName);
}

Result<std::optional<std::string>> read_record(const std::string& record) {
  return read_id(AT_FDCWD, record.c_str());
}

Result<std::string> adopt(int backup_dir, std::string_view backup_dir_text, const std::string& record,
                          Adopted* found) {
  auto marker = read_marker(backup_dir);
  if (!marker) return std::unexpected(marker.error());
  auto recorded = read_record(record);
  if (!recorded) return std::unexpected(recorded.error());
  auto tell = [found](Adopted what) {
    if (found != nullptr) *found = what;
  };
  if (*recorded) {
    if (*marker != *recorded) return unavailable(texts::kAreaForeign, backup_dir_text);
    tell(Adopted::recorded);
    return **recorded;
  }
  if (*marker) {
    if (auto written = write_record(record, **marker); !written) return std::unexpected(written.error());
    tell(Adopted::marker_recorded);
    return **marker;
  }
  auto area = RemovalArea::open(backup_dir, true);
  if (!area) return std::unexpected(area.error());
  const std::string id = new_id();
  if (auto written = write_id(area->fd(), kAreaMarkerName, id); !written)
    return std::unexpected(written.error());
  if (auto written = write_record(record, id); !written) return std::unexpected(written.error());
  tell(Adopted::made);
  return id;
}

void expect(std::string id) {
  Expected& state = expected();
  std::lock_guard lock(state.mutex);
  state.set = true;
  state.id = std::move(id);
}

void expect_adoption() {
  Expected& state = expected();
  std::lock_guard lock(state.mutex);
  state.set = true;
  state.id.reset();
}

Result<void> verify(int backup_dir, int open_errno, std::string_view backup_dir_text) {
  std::optional<std::string> id;
  {
    Expected& state = expected();
    std::lock_guard lock(state.mutex);
    if (!state.set) {
      if (open_errno != 0) return std::unexpected(os_error(open_errno));
      return {};
    }
    id = state.id;
  }
  if (open_errno == ENOENT) return unavailable(texts::kAreaMissing, backup_dir_text);
  if (open_errno != 0) return std::unexpected(os_error(open_errno));
  if (!id) return unavailable(texts::kAreaForeign, backup_dir_text);
  auto marker = read_marker(backup_dir);
  if (!marker) return std::unexpected(marker.error());
  if (*marker != id) return unavailable(texts::kAreaForeign, backup_dir_text);
  return {};
}

}  // namespace cairnvault::area_identity
