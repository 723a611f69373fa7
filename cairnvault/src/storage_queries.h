// The storage queries: df for the disk, find for a backup's size, and one directory's listing. df and find
// are the system's programs, run as children whose output is read without blocking a worker; the listing
// reads the directory itself (a blocking call: the caller runs it on the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup_area.h"
#include "cairnshared/error.h"
#include "cairnshared/storage/packets.h"
#include "runtime/asio.h"

namespace cairnvault::utils {

using cairnshared::Result;
namespace fs = std::filesystem;

// df -Ph on the directory: the first data line's fields.
awaitable<Result<cairnshared::DiskSpace>> disk_space(const fs::path& directory);
// disk_space with another program in the place of "/usr/bin/df". Only tests use it, to feed the parser
// output that no real df prints; the daemon always calls disk_space.
awaitable<Result<cairnshared::DiskSpace>> disk_space_using(std::string program, const fs::path& directory);
// Sum of the sizes find prints for the regular files below the directory; find runs inside it.
awaitable<Result<std::int64_t>> fs_count_size(const OpenedPath& directory, bool skip_hardlinks);
// One directory inside a backup, resolved beneath the backup: names relative to the listed path.
Result<std::vector<cairnshared::FileTypes>> list_directory(const OpenedPath& base, std::string_view relative);

}  // namespace cairnvault::utils
