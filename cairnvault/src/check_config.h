// `--check-config`: loads the configuration file and checks its ports, the server's name, the CA file as the
// dial loads it and the directories the daemon needs, without creating anything and without dialling the
// server. Prints "configuration OK" on standard output, or the load error, or one line per problem, on
// standard error; a warning there too when backup_dir's mount lets set-user-ID programs or device files
// take effect, which leaves the exit status alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli.h"

namespace cairnvault {

// Why the daemon could not write inside `dir`, or create it, or nullopt when it can. A missing directory
// can be created when its nearest existing ancestor is a directory this process may write to (access(2):
// for root, permission bits do not count).
std::optional<std::string> unwritable_reason(const std::filesystem::path& dir);

// The process's exit status: 0 when everything is usable, 1 otherwise.
int check_config(const CliOptions& options);

}  // namespace cairnvault
