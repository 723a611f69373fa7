#include "requests/storage_queries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>

#include "backup_area/node_names.h"
#include "backup_area/paths.h"
#include "cairnshared/transport/bincode.h"
#include "cairnshared/utf8.h"
#include "logging/logging.h"
#include "requests/held_bytes.h"
#include "runtime/process.h"
#include "texts.h"

namespace cairnvault::utils {
namespace {

using cairnshared::DiskSpace;
using cairnshared::fail;
using cairnshared::FileTypes;

constexpr const char* kDfProgram = "/usr/bin/df";

// Unicode White_Space, the meaning of "\s" in the split of df's data line.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The fields between runs of white space: a run at the start gives an empty first field, the empty line
// one empty field.
std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool in_run = false;
  for (std::size_t at = 0; at < line.size();) {
    const cairnshared::utf8::Sequence s = cairnshared::utf8::next(line, at);
    if (s.valid && is_white_space(s.code_point)) {
      if (!in_run) fields.emplace_back();
      in_run = true;
    } else {
      fields.back().append(line.substr(at, s.length));
      in_run = false;
    }
    at += s.length;
  }
  return fields;
}

DiskSpace disk_space_of(std::string_view data_line) {
  std::vector<std::string> fields = split_fields(data_line);
  auto field = [&](std::size_t i) -> std::optional<std::string> {
    if (i < fields.size()) return fields[i];
    return std::nullopt;
  };
  DiskSpace space;
  space.disk_name = field(0);
  space.total = field(1);
  space.used = field(2);
  space.avail = field(3);
  space.used_percent = field(4);
  if (space.used_percent) std::erase(*space.used_percent, '%');
  return space;
}

// A decimal signed 64-bit number and nothing else: an optional sign, then digits only.
std::optional<std::int64_t> parse_size(std::string_view line) {
  if (line.starts_with('+')) {
    line.remove_prefix(1);
    if (line.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = line.data() + line.size();
  auto [stop, error] = std::from_chars(line.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

void log_exit(const char* program, const Result<std::string>& status) {
  if (status) {
    logs::utils().info(texts::kLogProgramStatus, program, *status);
  } else {
    logs::utils().error(texts::kLogProgramError, program, status.error().text);
  }
}

std::string remove_every(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(pattern, start)) != std::string_view::npos;) {
    out.append(text.substr(start, found - start));
    start = found + pattern.size();
  }
  out.append(text.substr(start));
  return out;
}

// The entry's own type answers unless it is a link (or the file system does not say): only then is the
// entry followed with a status query.
bool is_directory_after_links(int directory, const dirent& entry) {
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat status;
  return ::fstatat(directory, entry.d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

// The listed path as a path beneath the base. An absolute one lies outside any base but the root directory
// itself, where it names what it names below the root.
std::string beneath_base(int base, std::string_view relative) {
  if (!relative.starts_with('/')) return std::string(relative);
  struct stat base_status, root_status;
  const bool base_is_root = ::fstat(base, &base_status) == 0 && ::stat("/", &root_status) == 0 &&
                            base_status.st_dev == root_status.st_dev &&
                            base_status.st_ino == root_status.st_ino;
  if (!base_is_root) return std::string(relative);
  const std::size_t first = relative.find_first_not_of('/');
  return first == std::string_view::npos ? std::string() : std::string(relative.substr(first));
}

// Entries between two questions to a listing's growth.
constexpr std::size_t kGrowthStep = 1024;
// What the estimate takes a directory's size to hold for each entry, and the names' length: an ext4
// record (8 bytes and the name, in steps of 4) of a name of 40 bytes, in blocks a quarter free as its
// index splits them. Measured on ext4: 69 bytes an entry for a million such names, 71 for 100,000.
constexpr std::size_t kUsualNameLength = 40;
constexpr std::size_t kDirectoryBytesPerEntry = 64;
// The most entries a directory's size is taken to say: an ext4 directory keeps its size when its entries go,
// so one that held many millions once must not make room for them all again (40 MiB made at the start at
// most; a larger listing grows as it is read).
constexpr std::size_t kMostEntriesGuessed = std::size_t{1} << 20;
// The error of a listing stopped by its growth; the caller, who refused, drops it.
constexpr const char* kListingRefused = "the listing outgrew what it may hold";

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

// The listed directory, opened beneath the base; and read as a directory stream.
Result<UniqueFd> open_listed_directory(const OpenedPath& base, std::string_view relative) {
  auto opened = open_beneath(base.fd.get(), beneath_base(base.fd.get(), relative), O_RDONLY | O_DIRECTORY);
  if (!opened && opened.error().code == EXDEV) return fail(texts::kNotInsideBase);
  return opened;
}
Result<Directory> open_listed(const OpenedPath& base, std::string_view relative) {
  auto opened = open_listed_directory(base, relative);
  if (!opened) return std::unexpected(opened.error());
  Directory directory(::fdopendir(opened->get()), ::closedir);
  if (!directory) return std::unexpected(cairnshared::os_error(errno));
  opened->release();
  return directory;
}

}  // namespace

awaitable<Result<DiskSpace>> disk_space(const fs::path& directory) {
  co_return co_await disk_space_using(kDfProgram, directory);
}

awaitable<Result<DiskSpace>> disk_space_using(std::string program, const fs::path& directory) {
  if (!cairnshared::utf8::is_valid(directory.native())) co_return fail(texts::kPathNotUtf8);
  const std::vector<std::string> args{"-Ph", directory.native()};
  // df runs at background priority like find: a burst of StorageInfo must not take CPUs from the rsync
  // daemon.
  auto process =
      Process::start(co_await asio::this_coro::executor, program, args, -1, ChildPriority::background);
  if (!process) co_return std::unexpected(process.error());

  // The header, then the one data line; nothing after it is read.
  bool header_seen = false;
  std::string data_line;
  std::function<bool(std::string_view)> on_line = [&](std::string_view line) {
    if (!header_seen) {
      header_seen = true;
      return true;
    }
    data_line = line;
    return false;
  };
  auto read = co_await process->read_lines(std::move(on_line));
  if (!read) co_return std::unexpected(read.error());
  DiskSpace space = disk_space_of(data_line);

  log_exit("df", co_await process->wait());
  co_return space;
}

awaitable<Result<std::int64_t>> fs_count_size(const OpenedPath& directory, bool skip_hardlinks) {
  if (!cairnshared::utf8::is_valid(directory.shown.native())) co_return fail(texts::kPathNotUtf8);
  // find starts inside the opened directory and walks "." from there, so no path is resolved again.
  // The node's own names (removed backups waiting beside their names, markers) are no part of a backup.
  std::vector<std::string> args{"."};
  const std::vector<std::string> prune = find_prune_arguments();
  args.insert(args.end(), prune.begin(), prune.end());
  args.insert(args.end(), {"-type", "f"});
  if (skip_hardlinks) args.insert(args.end(), {"-links", "1"});
  args.insert(args.end(), {"-printf", "%s\n"});
  // find runs at background priority: it must not starve the rsync daemon's writes of backups.
  auto process = Process::start(co_await asio::this_coro::executor, "find", args, directory.fd.get(),
                                ChildPriority::background);
  if (!process) co_return std::unexpected(process.error());

  // Only the running total is kept; lines that are not numbers add nothing. The sum wraps like the
  // machine's integers rather than being undefined, though no real tree comes near 2^63 bytes.
  std::uint64_t total = 0;
  std::function<bool(std::string_view)> on_line = [&](std::string_view line) {
    if (auto size = parse_size(line)) total += static_cast<std::uint64_t>(*size);
    return true;
  };
  auto read = co_await process->read_lines(std::move(on_line));
  if (!read) co_return std::unexpected(read.error());

  log_exit("find", co_await process->wait());
  co_return static_cast<std::int64_t>(total);
}

std::size_t listing_entry_bytes(std::size_t name_length) {
  // Its place in the array, its name's own allocation; encoded: the kind and the name.
  return sizeof(FileTypes) + string_bytes(name_length) + cairnshared::kEncodedTagSize +
         cairnshared::encoded_text_size(name_length);
}

Result<ListingEstimate> estimate_listing(const OpenedPath& base, std::string_view relative) {
  auto directory = open_listed_directory(base, relative);
  if (!directory) return std::unexpected(directory.error());
  struct stat status;
  if (::fstat(directory->get(), &status) != 0) return std::unexpected(cairnshared::os_error(errno));
  const std::size_t entries = std::clamp(static_cast<std::size_t>(status.st_size) / kDirectoryBytesPerEntry,
                                         kGrowthStep, kMostEntriesGuessed);
  return ListingEstimate{entries, entries * listing_entry_bytes(kUsualNameLength + 1)};  // after a slash
}

Result<std::vector<FileTypes>> list_directory(const OpenedPath& base, std::string_view relative,
                                              const ListingGrowth& growth) {
  auto directory = open_listed(base, relative);
  if (!directory) return std::unexpected(directory.error());

  const fs::path listed = base.shown / relative;
  const std::string prefix = path_text(listed);
  // Each entry's path joined as `listed / name` would join it (a separator unless the listed path ends in
  // one; a name never holds one), in one string reused for every entry instead of a path object each.
  std::string joined = listed.native();
  if (!joined.empty() && joined.back() != '/') joined += '/';
  const std::size_t stem = joined.size();
  std::vector<FileTypes> entries;
  entries.reserve(growth.expected_entries);
  std::size_t names = 0;  // what the entries hold beyond the array: listing_entry_bytes less the array's part
  auto held = [&] { return entries.capacity() * sizeof(FileTypes) + names; };
  // A read that fails part way ends the listing with what was read so far.
  while (const dirent* entry = ::readdir(directory->get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || is_node_name(name)) continue;
    const auto kind = is_directory_after_links(::dirfd(directory->get()), *entry) ? FileTypes::Kind::Dir
                                                                                  : FileTypes::Kind::File;
    joined.resize(stem);
    joined += name;
    entries.push_back(FileTypes{kind, remove_every(cairnshared::utf8::lossy(joined), prefix)});
    names += listing_entry_bytes(entries.back().name.size()) - sizeof(FileTypes);
    if (growth.may_hold && entries.size() % kGrowthStep == 0 && !growth.may_hold(held())) {
      return fail(kListingRefused);
    }
  }
  if (growth.may_hold && !growth.may_hold(held())) return fail(kListingRefused);
  return entries;
}

}  // namespace cairnvault::utils
