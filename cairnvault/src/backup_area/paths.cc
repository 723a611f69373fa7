// Path building, name checks and file-name cleaning. The storage queries live in storage_queries.cc.
#include "backup_area/paths.h"

#include <fmt/format.h>

#include <system_error>

#include "backup_area/node_names.h"
#include "cairnshared/utf8.h"
#include "texts.h"

namespace cairnvault::utils {
namespace {

using cairnshared::fail;

fs::path join(std::initializer_list<std::string_view> parts) {
  fs::path path;
  for (std::string_view part : parts) path /= part;
  return path;
}

Result<fs::path> file_for_module(std::string_view directory, std::string_view module,
                                 std::string_view suffix) {
  // Checked before joining: a slash in the module could lead the path out of the directory, and
  // one at its start would replace the directory altogether.
  if (!is_plain_name(module)) return fail(texts::kModuleNotPlain);
  return join({directory, fmt::format("{}{}", module, suffix)});
}

bool is_removed_character(char32_t c) {
  switch (c) {
    case U'/':
    case U'?':
    case U'<':
    case U'>':
    case U'\\':
    case U':':
    case U'*':
    case U'|':
    case U'"':
      return true;
    default:
      // Compares the decoded character, not its bytes: À is stored as C3 80, but its code point is
      // C0, so it stays although 80 lies in the second range.
      return c <= 0x1F || (c >= 0x80 && c <= 0x9F);
  }
}

}  // namespace

fs::path get_backup_path(std::string_view backup_dir, std::string_view module, std::string_view dir) {
  return join({backup_dir, module, dir});
}

Result<fs::path> get_rsync_module_path(std::string_view modules_dir, std::string_view module) {
  return file_for_module(modules_dir, module, ".conf");
}

Result<fs::path> get_rsync_secret_path(std::string_view secrets_dir, std::string_view module) {
  return file_for_module(secrets_dir, module, ".secret");
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Result<void> check_creatable(std::string_view module, std::string_view dir) {
  if (!is_plain_name(module)) return fail(texts::kModuleNotPlain);
  if (is_node_name(module)) return fail(texts::kModuleReserved);
  if (dir.starts_with('/')) return fail(texts::kDirNotRelative);
  // Every component is looked at, since a removed backup's name can stand at any depth. For "a/b"
  // start goes 0, 2, 4 and the loop ends, 4 being past the size of 3. An empty dir, and the empty
  // component after a trailing slash, pass both tests.
  for (std::size_t start = 0; start <= dir.size();) {
    std::size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    const std::string_view component = dir.substr(start, end - start);
    if (component == "..") return fail(texts::kDirWithDots);
    if (is_node_name(component)) return fail(texts::kNameReserved);
    start = end + 1;
  }
  return {};
}

std::string clean_file_name(std::string_view name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const cairnshared::utf8::Sequence s = cairnshared::utf8::next(name, at);
    // Bytes that are not valid UTF-8 are kept as they are; path_text replaces them only for
    // display.
    if (!s.valid || !is_removed_character(s.code_point)) cleaned.append(name.substr(at, s.length));
    at += s.length;
  }
  // Tested after the removal, so that "?.." ends up empty too. A name with nothing left in it
  // takes the same way out.
  if (cleaned.find_first_not_of('.') == std::string::npos) return {};

  constexpr std::size_t kMaxBytes = 255;
  if (cleaned.size() > kMaxBytes) {
    // Grows character by character and stops before the one that would cross the limit: after 254
    // single bytes, a two-byte character would make 256, so the cut stays at 254.
    std::size_t cut = 0;
    for (std::size_t at = 0; at < cleaned.size();) {
      const std::size_t length = cairnshared::utf8::next(cleaned, at).length;
      if (at + length > kMaxBytes) break;
      at += length;
      cut = at;
    }
    cleaned.resize(cut);
  }
  return cleaned;
}

bool exists(const fs::path& path) {
  // With an error code the query answers false on failure instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string path_text(const fs::path& path) {
  return cairnshared::utf8::lossy(path.native());
}

}  // namespace cairnvault::utils
