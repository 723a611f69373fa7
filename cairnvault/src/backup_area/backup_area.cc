#include "backup_area/backup_area.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "backup_area/area_identity.h"
#include "backup_area/removal_area.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;
using cairnshared::fail;
using cairnshared::Result;

// A rename elsewhere in the file system while ".." is resolved makes openat2 give up with EAGAIN.
constexpr int kResolveAttempts = 16;

std::unexpected<cairnshared::Error> outside() {
  return fail(texts::kNotInBackupDir, cairnshared::ErrorKind::outside_backup_area);
}

// The path below backup_dir that the joined text names, or nullopt when it leaves backup_dir: relative text
// is below it as it stands, an absolute one only where it begins with backup_dir itself.
std::optional<std::string> text_below(std::string_view backup_dir, const fs::path& joined) {
  if (!joined.is_absolute()) return joined.native();
  std::error_code ec;
  const fs::path base = fs::absolute(fs::path(backup_dir), ec).lexically_normal();
  if (ec) return std::nullopt;
  const fs::path below = joined.lexically_normal().lexically_relative(base);
  if (below.empty() || *below.begin() == "..") return std::nullopt;
  return below.native();
}

// The components of a relative path with "." dropped and ".." applied; nullopt when ".." climbs above the
// start.
std::optional<std::vector<std::string>> normalised_components(std::string_view text) {
  std::vector<std::string> components;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (components.empty()) return std::nullopt;
      components.pop_back();
      continue;
    }
    components.emplace_back(component);
  }
  return components;
}

std::string joined_components(const std::vector<std::string>& components, std::size_t from, std::size_t to) {
  std::string path;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) path += '/';
    path += components[i];
  }
  return path;
}

}  // namespace

Result<void> check_no_nul(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (text.find('\0') != std::string_view::npos) return fail(texts::kNulInName);
  }
  return {};
}

Result<UniqueFd> open_beneath(int directory, std::string_view relative, int flags) {
  if (auto clean = check_no_nul({relative}); !clean) return std::unexpected(clean.error());
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 1;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || (errno == EAGAIN && attempt < kResolveAttempts)) continue;
    return std::unexpected(cairnshared::os_error(errno));
  }
}

Result<void> check_beneath_resolution(const fs::path& backup_dir) {
  fs::path tried = backup_dir;
  int fd = ::open(tried.c_str(), BackupArea::kDirectory | O_CLOEXEC);
  if (fd < 0) {
    tried = "/";
    fd = ::open(tried.c_str(), BackupArea::kDirectory | O_CLOEXEC);
    if (fd < 0) return std::unexpected(cairnshared::os_error(errno));
  }
  const UniqueFd directory(fd);
  auto opened = open_beneath(directory.get(), "", BackupArea::kDirectory);
  if (!opened && (opened.error().code == ENOSYS || opened.error().code == EPERM)) {
    return fail(fmt::format(texts::kBeneathRefused, tried.native(), opened.error().text));
  }
  return {};
}

Result<BackupLocation> locate(std::string_view backup_dir, std::initializer_list<std::string_view> parts) {
  if (auto clean = check_no_nul(parts); !clean) return std::unexpected(clean.error());
  fs::path shown(backup_dir);
  fs::path joined;
  for (std::string_view part : parts) {
    shown /= part;
    joined /= part;
  }
  const auto below = text_below(backup_dir, joined);
  if (!below) return outside();
  auto components = normalised_components(*below);
  // The removal area is the node's own: no request names what lies in it.
  if (!components || (!components->empty() && components->front() == kRemovalAreaName)) return outside();
  return BackupLocation{std::move(*components), std::move(shown)};
}

Result<BackupArea> BackupArea::open(const fs::path& backup_dir) {
  UniqueFd fd(::open(backup_dir.c_str(), kDirectory | O_CLOEXEC));
  const int open_errno = fd.valid() ? 0 : errno;
  if (auto same = area_identity::verify(fd.get(), open_errno, backup_dir.native()); !same) {
    return std::unexpected(same.error());
  }
  return BackupArea(std::move(fd));
}

Result<UniqueFd> BackupArea::open_components(const std::vector<std::string>& components, std::size_t count,
                                             int flags) const {
  auto mapped = [](Result<UniqueFd> opened) -> Result<UniqueFd> {
    if (!opened && opened.error().code == EXDEV) return outside();
    return opened;
  };
  if (count == 0) return mapped(open_beneath(fd(), "", flags));
  // The module, beneath backup_dir: a device link among the modules leads to a sibling.
  auto module = mapped(open_beneath(fd(), components[0], count == 1 ? flags : kDirectory));
  if (!module || count == 1) return module;
  // The rest, beneath the module: the client's own links never lead out of it.
  return mapped(open_beneath(module->get(), joined_components(components, 1, count), flags));
}

Result<UniqueFd> BackupArea::open(const BackupLocation& location, int flags) const {
  return open_components(location.components, location.components.size(), flags);
}

Result<UniqueFd> BackupArea::open_module(const std::string& module) const {
  struct stat status;
  if (::fstatat(fd(), module.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(cairnshared::os_error(errno));
  }
  if (S_ISLNK(status.st_mode)) return fail(texts::kModuleIsLink);
  const int module_fd = ::openat(fd(), module.c_str(), kDirectory | O_NOFOLLOW | O_CLOEXEC);
  if (module_fd < 0) return std::unexpected(cairnshared::os_error(errno));
  return UniqueFd(module_fd);
}

Result<std::size_t> BackupArea::create_directories(std::string_view module, std::string_view dir) const {
  if (auto clean = check_no_nul({module, dir}); !clean) return std::unexpected(clean.error());
  const auto components = normalised_components(dir);
  if (!components) return outside();
  std::optional<std::size_t> first_made;
  auto made = [&first_made](const char* name, int directory, std::size_t level) -> Result<void> {
    if (::mkdirat(directory, name, 0777) == 0) {
      if (!first_made) first_made = level;
    } else if (errno != EEXIST) {
      return std::unexpected(cairnshared::os_error(errno));
    }
    return {};
  };
  const std::string module_name(module);
  if (auto made_module = made(module_name.c_str(), fd(), 0); !made_module) {
    return std::unexpected(made_module.error());
  }
  auto module_directory = open_module(module_name);
  if (!module_directory) return std::unexpected(module_directory.error());

  std::string reached;
  int current = module_directory->get();
  UniqueFd opened;
  for (std::size_t i = 0; i < components->size(); ++i) {
    const std::string& component = (*components)[i];
    // mkdirat never follows a link in the way: that is EEXIST, and the link is then followed beneath the
    // module only.
    if (auto made_component = made(component.c_str(), current, i + 1); !made_component) {
      return std::unexpected(made_component.error());
    }
    reached += reached.empty() ? component : "/" + component;
    auto next = open_beneath(module_directory->get(), reached, kDirectory);
    if (!next) return next.error().code == EXDEV ? outside() : std::unexpected(next.error());
    opened = std::move(*next);
    current = opened.get();
  }
  return first_made.value_or(components->size() + 1);
}

Result<void> BackupArea::remove_made_directories(std::string_view module, std::string_view dir,
                                                 std::size_t kept) const {
  if (auto clean = check_no_nul({module, dir}); !clean) return clean;
  const auto components = normalised_components(dir);
  if (!components) return outside();
  const std::string module_name(module);
  for (std::size_t level = components->size() + 1; level-- > kept;) {
    if (level == 0) {
      if (::unlinkat(fd(), module_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(cairnshared::os_error(errno));
      }
      continue;
    }
    auto module_directory = open_module(module_name);
    if (!module_directory) return std::unexpected(module_directory.error());
    auto parent =
        open_beneath(module_directory->get(), joined_components(*components, 0, level - 1), kDirectory);
    if (!parent) return parent.error().code == EXDEV ? outside() : std::unexpected(parent.error());
    if (::unlinkat(parent->get(), (*components)[level - 1].c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(cairnshared::os_error(errno));
    }
  }
  return {};
}

Result<BackupArea::Entry> BackupArea::open_entry(const BackupLocation& location) const {
  const std::size_t count = location.components.size();
  if (count == 0) return outside();
  auto parent = open_components(location.components, count - 1, kDirectory);
  if (!parent) return std::unexpected(parent.error());
  return Entry{std::move(*parent), location.components.back()};
}

Result<OpenedPath> open_in_backup_area(std::string_view backup_dir,
                                       std::initializer_list<std::string_view> parts, int flags) {
  auto location = locate(backup_dir, parts);
  if (!location) return std::unexpected(location.error());
  auto area = BackupArea::open(backup_dir);
  if (!area) return std::unexpected(area.error());
  auto opened = area->open(*location, flags);
  if (!opened) return std::unexpected(opened.error());
  return OpenedPath{std::move(*opened), std::move(location->shown)};
}

}  // namespace cairnvault
