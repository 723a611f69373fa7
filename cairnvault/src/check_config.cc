#include "check_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup_area/backup_area.h"
#include "backup_area/disk_guard.h"
#include "backup_area/mount_id.h"
#include "cairnshared/storage/config.h"
#include "connection/tls.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) {
  return fmt::format("\"{}\"", path.native());
}

// Gives nullopt when `dir` exists. stat follows links, so a link to a directory passes.
std::optional<std::string> missing_directory_reason(const fs::path& dir) {
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0) return cairnshared::os_error(errno).text;
  if (!S_ISDIR(info.st_mode)) return "not a directory";
  return std::nullopt;
}

// The mount of the nearest directory of `path` that exists.
std::optional<std::uint64_t> mount_of_nearest(fs::path path) {
  for (;;) {
    if (auto mount = mount_id(AT_FDCWD, path.c_str())) return *mount;
    if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
    path = path.parent_path();
  }
}

// What guarded disk `path` lies on, if any: backup_dir's (below it, or on its mount), or a guarded module's.
std::optional<std::string> guarded_disk_under(const fs::path& path, const cairnshared::Config& config) {
  std::error_code ec;
  const fs::path absolute = fs::weakly_canonical(path, ec);
  const fs::path backup_dir = fs::weakly_canonical(config.backup_dir, ec);
  const auto below = absolute.lexically_relative(backup_dir);
  if (!below.empty() && *below.begin() != "..") return fmt::format("below backup_dir {}", shown(backup_dir));
  const auto mount = mount_of_nearest(absolute);
  // A backup_dir on the system disk itself is no disk of its own that could be missing at a start.
  if (!mount || mount == mount_of_nearest("/")) return std::nullopt;
  if (mount == mount_of_nearest(backup_dir))
    return fmt::format("on the disk of backup_dir {}", shown(backup_dir));
  DiskGuard guard(config);
  if (!guard.load()) return std::nullopt;
  for (const std::string& module : guard.guarded_modules()) {
    if (mount == mount_of_nearest(backup_dir / module))
      return fmt::format("on the disk of module {}", module);
  }
  return std::nullopt;
}

// The server's name as every dial checks it, before it verifies the certificate against it.
std::optional<std::string> server_name_problem(const std::string& hostname) {
  if (hostname.empty()) return std::string(texts::kHostnameEmpty);
  if (auto name = tls::server_name(hostname); !name) {
    return fmt::format(texts::kHostnameInvalid, hostname, name.error().text);
  }
  return std::nullopt;
}

// A client's rsync push keeps the modes and owners of its files, set-user-ID root included, and device
// files; only the mount options of the backup disk keep them from taking effect on this machine.
std::optional<std::string> unsafe_mount_warning(const fs::path& backup_dir) {
  struct statvfs info;
  if (missing_directory_reason(backup_dir) || ::statvfs(backup_dir.c_str(), &info) != 0) {
    return std::nullopt;  // said as a problem already
  }
  std::vector<std::string_view> missing;
  if ((info.f_flag & ST_NOSUID) == 0) missing.push_back("nosuid");
  if ((info.f_flag & ST_NODEV) == 0) missing.push_back("nodev");
  if (missing.empty()) return std::nullopt;
  return fmt::format(texts::kBackupMountUnsafe, shown(backup_dir), fmt::join(missing, ", "));
}

}  // namespace

std::optional<std::string> unwritable_reason(const fs::path& dir) {
  // A bare file name such as "vault.db" has an empty parent_path(), which means the working
  // directory.
  fs::path at = dir.empty() ? fs::path(".") : dir;
  for (;;) {
    struct stat info;
    if (::stat(at.c_str(), &info) == 0) {
      const bool itself = at == dir;
      if (!S_ISDIR(info.st_mode)) {
        return itself ? std::string("not a directory")
                      : fmt::format("cannot be created: {} is not a directory", shown(at));
      }
      // Making an entry in a directory takes search permission as well as write permission.
      if (::access(at.c_str(), W_OK | X_OK) != 0) {
        const std::string why = cairnshared::os_error(errno).text;
        return itself ? fmt::format("not writable: {}", why)
                      : fmt::format("cannot be created in {}: {}", shown(at), why);
      }
      return std::nullopt;
    }
    // Only a missing path moves the walk up: with just "/a" present, "/a/b/c" is tried, then
    // "/a/b", and "/a" decides.
    if (errno != ENOENT && errno != ENOTDIR) return cairnshared::os_error(errno).text;
    fs::path parent = at.parent_path();
    if (parent.empty()) parent = ".";
    // "/" is its own parent, and "." becomes "." again above; without this stop the loop would not
    // end.
    if (parent == at) return cairnshared::os_error(ENOENT).text;
    at = std::move(parent);
  }
}

int check_config(const CliOptions& options) {
  auto config = cairnshared::Config::load(options.config);
  if (!config) {
    fmt::print(stderr, "Error: {}\n", config.error().text);
    return 1;
  }
  std::vector<std::string> problems;
  // Loading takes any 32-bit integer; a port outside this range would only fail later, at every dial.
  const std::pair<std::string_view, std::int32_t> ports[] = {
      {"connection.port", config->connection.port},
      {"rsync.rsync_port", config->rsync.rsync_port},
  };
  for (const auto& [key, port] : ports) {
    if (port < 1 || port > 65535) problems.push_back(fmt::format(texts::kPortOutOfRange, key, port));
  }
  if (auto problem = server_name_problem(config->connection.hostname))
    problems.push_back(std::move(*problem));
  // Loaded as every dial loads it, so that a file the daemon would refuse at each attempt is said now.
  if (config->connection.ca_file) {
    if (auto context = tls::make_client_context(config->connection.ca_file); !context) {
      problems.push_back(context.error().text);
    }
  }
  if (auto why = missing_directory_reason(config->backup_dir)) {
    problems.push_back(fmt::format("backup_dir {}: {}", shown(config->backup_dir), *why));
  }
  const fs::path database_dir = fs::path(config->database_path).parent_path();
  const std::pair<std::string, fs::path> writable[] = {
      {"state_dir", config->state_dir},
      {"rsync.modules_dir", config->rsync.modules_dir},
      {"rsync.secrets_dir", config->rsync.secrets_dir},
      {"directory of database_path", database_dir},
      {"log directory", options.log_dir},
  };
  for (const auto& [what, dir] : writable) {
    if (auto why = unwritable_reason(dir))
      problems.push_back(fmt::format("{} {}: {}", what, shown(dir), *why));
  }
  // The collector's directory belongs to the node exporter: the daemon writes into it but never makes it.
  if (config->metrics.textfile) {
    fs::path dir = fs::path(*config->metrics.textfile).parent_path();
    if (dir.empty()) dir = ".";
    auto why = missing_directory_reason(dir);
    if (!why) why = unwritable_reason(dir);
    if (why) problems.push_back(fmt::format("directory of metrics.textfile {}: {}", shown(dir), *why));
  }
  if (auto beneath = check_beneath_resolution(config->backup_dir); !beneath) {
    problems.push_back(beneath.error().text);
  }
  // Supported, but a disk not mounted at a start would take the node's own files with it.
  const std::pair<std::string_view, fs::path> guarded[] = {{"database_path", config->database_path},
                                                           {"state_dir", config->state_dir}};
  for (const auto& [key, path] : guarded) {
    if (auto disk = guarded_disk_under(path, *config)) {
      fmt::print(stderr, texts::kLiesOnGuardedDisk, key, shown(path), *disk);
    }
  }
  // A warning only: the daemon works on such a mount, and an operator may have reasons for it.
  if (auto warning = unsafe_mount_warning(config->backup_dir)) fmt::print(stderr, "{}\n", *warning);
  for (const auto& problem : problems) fmt::print(stderr, "{}\n", problem);
  if (!problems.empty()) return 1;
  fmt::print("configuration OK\n");
  return 0;
}

}  // namespace cairnvault
