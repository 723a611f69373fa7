#include "check_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "cairnshared/storage/config.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) {
  return fmt::format("\"{}\"", path.native());
}

std::optional<std::string> missing_directory_reason(const fs::path& dir) {
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0) return cairnshared::os_error(errno).text;
  if (!S_ISDIR(info.st_mode)) return "not a directory";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unwritable_reason(const fs::path& dir) {
  fs::path at = dir.empty() ? fs::path(".") : dir;
  for (;;) {
    struct stat info;
    if (::stat(at.c_str(), &info) == 0) {
      const bool itself = at == dir;
      if (!S_ISDIR(info.st_mode)) {
        return itself ? std::string("not a directory")
                      : fmt::format("cannot be created: {} is not a directory", shown(at));
      }
      if (::access(at.c_str(), W_OK | X_OK) != 0) {
        const std::string why = cairnshared::os_error(errno).text;
        return itself ? fmt::format("not writable: {}", why)
                      : fmt::format("cannot be created in {}: {}", shown(at), why);
      }
      return std::nullopt;
    }
    if (errno != ENOENT && errno != ENOTDIR) return cairnshared::os_error(errno).text;
    fs::path parent = at.parent_path();
    if (parent.empty()) parent = ".";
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
  if (auto why = missing_directory_reason(config->backup_dir)) {
    problems.push_back(fmt::format("backup_dir {}: {}", shown(config->backup_dir), *why));
  }
  const fs::path database_dir = fs::path(config->database_path).parent_path();
  const std::pair<std::string, fs::path> writable[] = {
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
  for (const auto& problem : problems) fmt::print(stderr, "{}\n", problem);
  if (!problems.empty()) return 1;
  fmt::print("configuration OK\n");
  return 0;
}

}  // namespace cairnvault
