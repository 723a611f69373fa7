// The daemon's command line.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "queue_commands/queue_commands.h"

namespace cairnvault {

struct CliOptions {
  std::filesystem::path config = "./storage_config.toml";  // -c, --config
  std::filesystem::path log_dir = "./logs/";               // -l, --logdir (the hyphenated form is no option)
  bool debug = false;                                      // -d, --debug: log at debug level
  bool check_config = false;                               // --check-config: check the files and stop
  std::optional<QueueCommand> queue;                       // queue list|hold|release|restore: run it and stop

  // Parses the process arguments. Help, version and usage errors are printed by the parser itself; then the
  // result is the exit status the process must end with (0 for help and version, non-zero for a usage error).
  static std::expected<CliOptions, int> from_args(int argc, const char* const* argv);
};

}  // namespace cairnvault
