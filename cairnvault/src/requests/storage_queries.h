// The storage queries: df for the disk, find for a backup's size, and one directory's listing. df and find
// are the system's programs, run as children whose output is read without blocking a worker; the listing
// reads the directory itself (a blocking call: the caller runs it on the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_area/backup_area.h"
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

// What a listing will hold, guessed before it is made from the directory's own size (fstat) without reading
// it: the entries to make room for and the bytes to admit the listing by (each entry's
// listing_entry_bytes). Each file system tells a directory's size its own way (ext4 and xfs the blocks of
// their name records, which stay when entries go; tmpfs 20 bytes an entry; btrfs the names' bytes twice),
// so the size is only a hint, read as ext4's records of names of a usual length, never taken for fewer
// than the entries listed before the listing's growth is first asked (ListingGrowth) nor for more than a
// million: the growth corrects it as the listing is made.
struct ListingEstimate {
  std::size_t entries = 0;
  std::size_t bytes = 0;
};
Result<ListingEstimate> estimate_listing(const OpenedPath& base, std::string_view relative);
// The bytes one entry of a listing holds, with its name's length: its place in the array, its name's own
// allocation, and its encoded form while the reply is written.
std::size_t listing_entry_bytes(std::size_t name_length);

// What a listing is told as it grows: room for `expected_entries` is made at the start, and `may_hold`
// (if set) is asked, every few entries and at the end, whether the listing may hold that many bytes; once
// it answers no the listing stops with an error.
struct ListingGrowth {
  std::size_t expected_entries = 0;
  std::function<bool(std::size_t)> may_hold;
};

// One directory inside a backup, resolved beneath the backup: names relative to the listed path.
Result<std::vector<cairnshared::FileTypes>> list_directory(const OpenedPath& base, std::string_view relative,
                                                           const ListingGrowth& growth = {});

}  // namespace cairnvault::utils
