// Paths of the backup area and the rsync files, and the checks and cleaning of the names in them.
//
// Paths are the operating system's byte strings; request texts are used byte for byte. Joining follows
// std::filesystem::path's operator/: a part beginning with "/" replaces what was built, an empty part adds
// only the separator, nothing is normalised. File work on backups resolves through backup_area.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cairnshared/error.h"

namespace cairnvault::utils {

using cairnshared::Result;
namespace fs = std::filesystem;

// backup_dir / module / dir
fs::path get_backup_path(std::string_view backup_dir, std::string_view module, std::string_view dir);
// modules_dir / "{module}.conf" and secrets_dir / "{module}.secret"; a module that is not a plain name is
// refused.
Result<fs::path> get_rsync_module_path(std::string_view modules_dir, std::string_view module);
Result<fs::path> get_rsync_secret_path(std::string_view secrets_dir, std::string_view module);

// Not empty, not "." or "..", no "/".
bool is_plain_name(std::string_view name);

// The creation check for a backup directory that does not exist yet: a plain module, and a dir that is not
// absolute and has no ".." component; neither names one of the node's own names (node_names.h).
Result<void> check_creatable(std::string_view module, std::string_view dir);
// File-name cleaning for device names: forbidden and control characters removed, dots-only emptied, cut to
// 255 bytes at a character boundary.
std::string clean_file_name(std::string_view name);

// Does anything exist at the path (status query following links; any failure counts as no)?
bool exists(const fs::path& path);
// The path as text, invalid UTF-8 shown as U+FFFD.
std::string path_text(const fs::path& path);

}  // namespace cairnvault::utils
