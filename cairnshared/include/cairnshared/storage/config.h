// The configuration file: records and loading. Loaded once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cairnshared/error.h"

namespace cairnshared {

struct RsyncConfig {
  std::string modules_dir;
  std::string secrets_dir;
  std::int32_t rsync_port = 0;  // must be present and valid; nothing else reads it
};

struct ConnectionConfig {
  std::string hostname;
  std::int32_t port = 0;
  std::string username;
  std::string password;
  // A PEM bundle that replaces the built-in trusted roots, for servers with a certificate from a private CA.
  std::optional<std::string> ca_file;
};

inline constexpr std::int32_t kDefaultMetricsInterval = 60;

// The table `metrics`, optional as a whole.
struct MetricsConfig {
  // The file Prometheus's textfile collector reads; unset, no metrics are written.
  std::optional<std::string> textfile;
  // Seconds between two rewrites of the file, at least 1.
  std::int32_t interval_seconds = kDefaultMetricsInterval;
};

inline constexpr std::int32_t kLongestGraceHours = 24 * 365;

// The table `removal`, optional as a whole.
struct RemovalConfig {
  // Hours a removed backup is kept whole in the removal area before its space is freed, so that an operator
  // can hold or undo a removal the server asked for; 0 frees it at the worker's next pass.
  std::int32_t grace_hours = 0;
};

inline constexpr const char* kDefaultDatabasePath = "/opt/velmora-backup-storage/db.sqlite3";
// The node's own directory on the system disk (the package's state directory).
inline constexpr const char* kDefaultStateDir = "/var/lib/cairnvault";

struct Config {
  RsyncConfig rsync;
  ConnectionConfig connection;
  std::string backup_dir;
  std::string database_path = kDefaultDatabasePath;
  // What the node keeps of its own, apart from the disks it guards: the record of their identities.
  std::string state_dir = kDefaultStateDir;
  MetricsConfig metrics;
  RemovalConfig removal;

  // Reads and checks the file. Every error has kind invalid_input and one of the texts
  // "Config path doesnt exist", "Config path is not pointing to a file!", "Cannot open config path for
  // reading!", a read error's own text, or the TOML reader's message naming the key and position.
  static Result<Config> load(const std::filesystem::path& path);
};

}  // namespace cairnshared
