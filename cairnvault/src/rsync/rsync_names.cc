#include "rsync/rsync_names.h"

#include <cctype>
#include <climits>
#include <string>

#include "cairnshared/utf8.h"
#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::fail;
using cairnshared::Result;

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const cairnshared::utf8::Sequence s = cairnshared::utf8::next(text, at);
    if (s.valid && is_control(s.code_point)) return true;
    at += s.length;
  }
  return false;
}

bool has_any(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// rsync compares section names with "global" ignoring case and blanks; that section holds its own settings.
bool names_global_section(std::string_view module) {
  std::string folded;
  for (char c : module) {
    if (c != ' ' && c != '\t') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded == "global";
}

// Of the endpoint's two files, "{module}.conf" and "{module}.secret".
constexpr std::string_view kLongestSuffix = ".secret";

}  // namespace

Result<void> check_rsync_module_name(std::string_view module) {
  const bool refused = has_control(module) || has_any(module, "]%") || module.starts_with(' ') ||
                       module.ends_with(' ') || module.find("  ") != std::string_view::npos ||
                       module.ends_with('\\') || module.starts_with('#') || names_global_section(module);
  if (refused) return fail(texts::kModuleNameUnusable);
  // The longest file name made of it, the secrets file's, must fit the file system's limit, or only the
  // module file would be written.
  if (module.size() + kLongestSuffix.size() > NAME_MAX) return fail(texts::kModuleNameTooLong);
  return {};
}

Result<void> check_rsync_user_name(std::string_view username) {
  const bool refused = username.empty() || has_control(username) || has_any(username, " ,:%") ||
                       username.starts_with('#') || username.starts_with('@') || username.ends_with('\\');
  if (refused) return fail(texts::kUserNameUnusable);
  return {};
}

Result<void> check_rsync_password(std::string_view password) {
  if (has_any(password, std::string_view("\n\r\0", 3))) {
    return fail(texts::kPasswordUnusable);
  }
  return {};
}

}  // namespace cairnvault
