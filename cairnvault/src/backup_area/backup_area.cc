/*
 * Turns request texts into descriptors below backup_dir in two stages. The first is text work:
 * locate joins the parts, applies "." and ".." and yields components without opening anything. The
 * second walks those components with openat2, the module first and the rest beneath the module's
 * descriptor, and asks the DiskGuard about the module in between. A text that climbs out and an
 * EXDEV from the kernel end in the same refusal. Each BackupArea keeps one descriptor of
 * backup_dir from which its methods start, and the count that create_directories returns is what
 * remove_made_directories needs to undo it.
 */
#include "backup_area/backup_area.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "backup_area/node_names.h"
#include "runtime/file_io.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;
using cairnshared::fail;
using cairnshared::Result;

// A rename elsewhere in the file system while ".." is resolved makes openat2 give up with EAGAIN.
constexpr int kResolveAttempts = 16;

// Converts to whatever Result the caller returns, so the text stage and the openat2 stage refuse
// with the same error.
std::unexpected<cairnshared::Error> outside() {
  return fail(texts::kNotInBackupDir, cairnshared::ErrorKind::outside_backup_area);
}

// The path below backup_dir that the joined text names, or nullopt when it leaves backup_dir: relative text
// is below it as it stands, an absolute one only where it begins with backup_dir itself.
std::optional<std::string> text_below(std::string_view backup_dir, const fs::path& joined) {
  // A relative text may still hold ".." here; locate passes it on to normalised_components, which
  // refuses it if it climbs out.
  if (!joined.is_absolute()) return joined.native();
  std::error_code ec;
  const fs::path base = fs::absolute(fs::path(backup_dir), ec).lexically_normal();
  if (ec) return std::nullopt;
  const fs::path below = joined.lexically_normal().lexically_relative(base);
  // With backup_dir "/srv/b", "/srv/b/m1/x" becomes "m1/x" and passes, while "/m1/x" becomes
  // "../../m1/x" and is refused. backup_dir itself becomes ".", which passes and later leaves no
  // components.
  if (below.empty() || *below.begin() == "..") return std::nullopt;
  return below.native();
}

// Joins the half-open range [from, to). An empty range gives an empty string, which open_beneath
// takes as the starting directory itself.
std::string joined_components(const std::vector<std::string>& components, std::size_t from, std::size_t to) {
  std::string path;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) path += '/';
    path += components[i];
  }
  return path;
}

}  // namespace

// Works on the text alone, so ".." removes the component written before it, even where that name
// is a link on disk. "a//./b/../c" gives a and c. A leading "/" only yields an empty component, so
// the caller must have dealt with absolute paths before.
std::optional<std::vector<std::string>> normalised_components(std::string_view text) {
  std::vector<std::string> components;
  // The bound is inclusive: empty text, or text ending in "/", gets one more turn with an empty
  // component, which is skipped. The loop ends once start is size + 1.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // Climbing is judged at each step, not at the end: "../m" is refused here, and so is
      // "m/../../m", although later names would bring the count back up.
      if (components.empty()) return std::nullopt;
      components.pop_back();
      continue;
    }
    components.emplace_back(component);
  }
  return components;
}

Result<void> check_no_nul(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (text.find('\0') != std::string_view::npos) return fail(texts::kNulInName);
  }
  return {};
}

Result<UniqueFd> open_beneath(int directory, std::string_view relative, int flags) {
  // The system call below takes a C string, so a NUL would make it open a shorter name than the
  // one given.
  if (auto clean = check_no_nul({relative}); !clean) return std::unexpected(clean.error());
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  // Zeroed so that mode stays 0: openat2 refuses a mode when the flags create no file.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 1;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EINTR is retried without limit. EAGAIN is returned to the caller when it comes on attempt 16
    // or later.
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
  // The empty path opens the directory itself, so the probe needs nothing to exist in it and shows
  // only whether the call is let through.
  auto opened = open_beneath(directory.get(), "", BackupArea::kDirectory);
  if (!opened && (opened.error().code == ENOSYS || opened.error().code == EPERM)) {
    return fail(fmt::format(texts::kBeneathRefused, tried.native(), opened.error().text));
  }
  return {};
}

Result<BackupLocation> locate(std::string_view backup_dir, std::initializer_list<std::string_view> parts) {
  // Comes before the joining, so no part with a NUL reaches a path or the text shown in logs.
  if (auto clean = check_no_nul(parts); !clean) return std::unexpected(clean.error());
  fs::path shown(backup_dir);
  fs::path joined;
  // Both paths take the same parts, but only shown starts from backup_dir. For "m1" and "../m2",
  // joined is "m1/../m2", which gives the single component m2, while shown keeps the ".." as it
  // was asked for.
  for (std::string_view part : parts) {
    shown /= part;
    joined /= part;
  }
  const auto below = text_below(backup_dir, joined);
  if (!below) return outside();
  auto components = normalised_components(*below);
  if (!components) return outside();
  // The node's own names are no request's business, wherever they stand.
  for (const std::string& component : *components) {
    if (is_node_name(component)) return outside();
  }
  return BackupLocation{std::move(*components), std::move(shown)};
}

Result<BackupArea> BackupArea::open(const DiskGuard& guard) {
  UniqueFd fd(::open(guard.backup_dir().c_str(), kDirectory | O_CLOEXEC));
  // errno is saved at once, before another call can change it. The guard is asked even when the
  // open failed, because it turns ENOENT into area_unavailable. It returns an error for every
  // nonzero open_errno, so no area is built on an invalid descriptor.
  const int open_errno = fd.valid() ? 0 : errno;
  if (auto same = guard.check_backup_dir(fd.get(), open_errno); !same) return std::unexpected(same.error());
  return BackupArea(std::move(fd), guard);
}

Result<UniqueFd> BackupArea::open_checked_module(const std::string& component, int flags) const {
  // The module's own name: a device link's target ("./m") where the first component is one.
  std::string module = component;
  struct stat status;
  // The guard knows modules by their directory names, so a device link has to be translated first.
  // If disk2 links to "./m", the checks below ask about m. If the link cannot be read, or its
  // target has more than one component, the component's own name is used.
  if (::fstatat(fd(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(fd(), component.c_str(), target, sizeof target);
    if (length > 0) {
      const auto resolved = normalised_components(std::string_view(target, static_cast<std::size_t>(length)));
      if (resolved && resolved->size() == 1) module = resolved->front();
    }
  }
  auto opened = open_beneath(fd(), component, flags);
  if (!opened) {
    if (opened.error().code == ENOENT) {
      // A guarded module that is gone gives area_unavailable; for an unguarded one the plain
      // ENOENT is returned further down.
      if (auto guarded = guard_->check_module_missing(module); !guarded)
        return std::unexpected(guarded.error());
    }
    if (opened.error().code == EXDEV) return outside();
    return opened;
  }
  // The check goes through the descriptor just opened, so it concerns the very directory that the
  // caller will work in, even if the name is changed afterwards.
  if (auto same = guard_->check_module(module, opened->get()); !same) return std::unexpected(same.error());
  return opened;
}

// Opens only the first count components, which lets open_entry stop at the parent. For m, a, b
// with count 3, m is opened as a directory and checked, then "a/b" is opened beneath it with
// flags. With count 1 the flags apply to the module itself, and with count 0 to backup_dir.
Result<UniqueFd> BackupArea::open_components(const std::vector<std::string>& components, std::size_t count,
                                             int flags) const {
  auto mapped = [](Result<UniqueFd> opened) -> Result<UniqueFd> {
    if (!opened && opened.error().code == EXDEV) return outside();
    return opened;
  };
  if (count == 0) return mapped(open_beneath(fd(), "", flags));
  // The module, beneath backup_dir: a device link among the modules leads to a sibling.
  auto module = open_checked_module(components[0], count == 1 ? flags : kDirectory);
  if (!module || count == 1) return module;
  // The rest, beneath the module: the client's own links never lead out of it.
  return mapped(open_beneath(module->get(), joined_components(components, 1, count), flags));
}

// Asks the kernel for the paths of both descriptors through /proc/self/fd and takes the part after
// backup_dir's. As that text may be out of date, the result is opened again and compared before it
// is returned.
Result<std::vector<std::string>> BackupArea::real_components(int directory) const {
  auto path_of = [](int fd) -> Result<std::string> {
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length < 0) return std::unexpected(cairnshared::os_error(errno));
    // readlink cuts a long target short without an error, so a completely filled buffer has to
    // count as too long.
    if (static_cast<std::size_t>(length) == sizeof target)
      return std::unexpected(cairnshared::os_error(ENAMETOOLONG));
    return std::string(target, static_cast<std::size_t>(length));
  };
  auto base = path_of(fd());
  if (!base) return std::unexpected(base.error());
  auto path = path_of(directory);
  if (!path) return std::unexpected(path.error());
  // The slash makes the prefix test end at a component: with base "/srv/b/", the path "/srv/b2/m"
  // does not match. It is not doubled when backup_dir is "/".
  if (!base->ends_with('/')) *base += '/';
  if (*path + '/' == *base) return std::vector<std::string>{};
  if (!path->starts_with(*base)) return outside();
  auto components = normalised_components(std::string_view(*path).substr(base->size()));
  if (!components) return outside();
  // The kernel's text of the path, checked against the directory itself: a name changed meanwhile, or one
  // that the text cannot show, is not taken for it.
  auto reopened = open_real(*components, kDirectory);
  struct stat expected, found;
  // Device and inode together identify a directory. If the name now leads elsewhere or nowhere,
  // for example because the directory was removed, the caller gets ESTALE instead of components
  // that name something else.
  if (!reopened || ::fstat(directory, &expected) != 0 || ::fstat(reopened->get(), &found) != 0 ||
      expected.st_dev != found.st_dev || expected.st_ino != found.st_ino) {
    return std::unexpected(cairnshared::os_error(ESTALE));
  }
  return std::move(*components);
}

// Unlike open_components, this refuses every link, including a device link in the module's place.
// The first component is therefore the module's own name and goes to the guard without
// translation.
Result<UniqueFd> BackupArea::open_real(const std::vector<std::string>& components, int flags) const {
  auto no_links = [](int directory, const std::string& path, int how_flags) -> Result<UniqueFd> {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(how_flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 1;; ++attempt) {
      const long opened = ::syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
      if (opened >= 0) return UniqueFd(static_cast<int>(opened));
      if (errno == EINTR || (errno == EAGAIN && attempt < kResolveAttempts)) continue;
      return std::unexpected(cairnshared::os_error(errno));
    }
  };
  if (components.empty()) return no_links(fd(), ".", flags);
  auto module = no_links(fd(), components[0], components.size() == 1 ? flags : kDirectory);
  if (!module) {
    if (module.error().code == ENOENT) {
      if (auto guarded = guard_->check_module_missing(components[0]); !guarded)
        return std::unexpected(guarded.error());
    }
    return module;
  }
  if (auto same = guard_->check_module(components[0], module->get()); !same)
    return std::unexpected(same.error());
  if (components.size() == 1) return module;
  return no_links(module->get(), joined_components(components, 1, components.size()), flags);
}

Result<UniqueFd> BackupArea::open(const BackupLocation& location, int flags) const {
  return open_components(location.components, location.components.size(), flags);
}

Result<UniqueFd> BackupArea::open_module(const std::string& module) const {
  // The link test comes first only to give a link its own message. O_NOFOLLOW with O_DIRECTORY on
  // the open below still refuses a link that takes the directory's place in between.
  struct stat status;
  if (::fstatat(fd(), module.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(cairnshared::os_error(errno));
  }
  if (S_ISLNK(status.st_mode)) return fail(texts::kModuleIsLink);
  const int module_fd = ::openat(fd(), module.c_str(), kDirectory | O_NOFOLLOW | O_CLOEXEC);
  if (module_fd < 0) return std::unexpected(cairnshared::os_error(errno));
  return UniqueFd(module_fd);
}

// Levels number the directories on the way: 0 is the module and i + 1 is component i. With dir
// "a/b" where the module and a exist, only level 2 is made, and 2 is returned.
Result<std::size_t> BackupArea::create_directories(std::string_view module, std::string_view dir) const {
  if (auto clean = check_no_nul({module, dir}); !clean) return std::unexpected(clean.error());
  const auto components = normalised_components(dir);
  if (!components) return outside();
  std::optional<std::size_t> first_made;
  // A directory made is on the disk (its parent synced) before the next one is made in it.
  auto made = [&first_made](const char* name, int directory, std::size_t level) -> Result<void> {
    // Only a successful mkdirat counts as made. EEXIST passes, whatever stands there; the open
    // that follows decides whether it can be used.
    if (::mkdirat(directory, name, 0777) == 0) {
      if (!first_made) first_made = level;
      return sync_directory(directory);
    }
    if (errno != EEXIST) return std::unexpected(cairnshared::os_error(errno));
    return {};
  };
  const std::string module_name(module);
  // A guarded module's directory is never made again on the disk beneath its own.
  struct stat status;
  if (::fstatat(fd(), module_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    if (auto guarded = guard_->check_module_missing(module_name); !guarded) {
      return std::unexpected(guarded.error());
    }
  }
  if (auto made_module = made(module_name.c_str(), fd(), 0); !made_module) {
    return std::unexpected(made_module.error());
  }
  auto module_directory = open_module(module_name);
  if (!module_directory) return std::unexpected(module_directory.error());
  // Comes before the first directory is made inside, so nothing is written to a file system that
  // is not the module's recorded one.
  if (auto same = guard_->check_module(module_name, module_directory->get()); !same) {
    return std::unexpected(same.error());
  }

  std::string reached;
  int current = module_directory->get();
  // Owns the descriptor that current refers to after the first turn. It is replaced only once the
  // next directory is open.
  UniqueFd opened;
  for (std::size_t i = 0; i < components->size(); ++i) {
    const std::string& component = (*components)[i];
    // mkdirat never follows a link in the way: that is EEXIST, and the link is then followed beneath the
    // module only.
    if (auto made_component = made(component.c_str(), current, i + 1); !made_component) {
      return std::unexpected(made_component.error());
    }
    // Each step resolves the whole path from the module, not one name from the current directory.
    // A link a/b to "../c" stays inside the module and must work, but beneath a alone it would
    // fail with EXDEV.
    reached += reached.empty() ? component : "/" + component;
    auto next = open_beneath(module_directory->get(), reached, kDirectory);
    if (!next) return next.error().code == EXDEV ? outside() : std::unexpected(next.error());
    opened = std::move(*next);
    current = opened.get();
  }
  // When nothing was made, the count covers the module and all components, so a later undo with it
  // removes nothing.
  return first_made.value_or(components->size() + 1);
}

// Takes the same texts as create_directories, and as kept the number it returned. A smaller number
// would also remove empty directories that were there before.
Result<void> BackupArea::remove_made_directories(std::string_view module, std::string_view dir,
                                                 std::size_t kept) const {
  if (auto clean = check_no_nul({module, dir}); !clean) return clean;
  const auto components = normalised_components(dir);
  if (!components) return outside();
  const std::string module_name(module);
  // The decrement happens after the test, so the body sees levels from the component count down to
  // kept. For "a/b" and kept 1 these are 2 and 1: b is removed, then a, and the module stays.
  for (std::size_t level = components->size() + 1; level-- > kept;) {
    if (level == 0) {
      if (::unlinkat(fd(), module_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(cairnshared::os_error(errno));
      }
      continue;
    }
    auto module_directory = open_module(module_name);
    if (!module_directory) return std::unexpected(module_directory.error());
    // At level 1 the joined range is empty and the parent is the module itself.
    auto parent =
        open_beneath(module_directory->get(), joined_components(*components, 0, level - 1), kDirectory);
    if (!parent) return parent.error().code == EXDEV ? outside() : std::unexpected(parent.error());
    // A directory already gone counts as removed, so the undo can go on to the levels above it.
    // One that still holds something ends it here.
    if (::unlinkat(parent->get(), (*components)[level - 1].c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(cairnshared::os_error(errno));
    }
  }
  return {};
}

// The last component is neither opened nor required to exist. For a location that is just a
// module, the parent is backup_dir and the module's marker is not checked.
Result<BackupArea::Entry> BackupArea::open_entry(const BackupLocation& location) const {
  const std::size_t count = location.components.size();
  if (count == 0) return outside();
  auto parent = open_components(location.components, count - 1, kDirectory);
  if (!parent) return std::unexpected(parent.error());
  return Entry{std::move(*parent), location.components.back()};
}

// The text is judged before backup_dir is opened, so a path leading outside is refused as such
// even while the disk is missing. The area closes on return; the descriptor handed out stays valid
// without it.
Result<OpenedPath> open_in_backup_area(const DiskGuard& guard, std::initializer_list<std::string_view> parts,
                                       int flags) {
  auto location = locate(guard.backup_dir(), parts);
  if (!location) return std::unexpected(location.error());
  auto area = BackupArea::open(guard);
  if (!area) return std::unexpected(area.error());
  auto opened = area->open(*location, flags);
  if (!opened) return std::unexpected(opened.error());
  return OpenedPath{std::move(*opened), std::move(location->shown)};
}

}  // namespace cairnvault
