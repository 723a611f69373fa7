/*
 * Refuses texts that the rsync daemon would read differently once written raw into its files.
 * Module and user names share the scan for control characters, while passwords are searched only
 * for three bytes. Each check merely reads its text and gives one fixed message, whichever rule
 * refused it.
 */
#include "rsync_names.h"

#include "utf8.h"

namespace cairnvault {
namespace {

using cairnshared::fail;
using cairnshared::Result;

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // Decoded rather than read bytewise: "À" is the bytes C3 80, and its second byte alone would
    // look like the control U+0080.
    const utf8::Sequence s = utf8::next(text, at);
    if (s.valid && is_control(s.code_point)) return true;
    at += s.length;
  }
  return false;
}

bool has_any(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

}  // namespace

Result<void> check_rsync_module_name(std::string_view module) {
  const bool refused = has_control(module) || has_any(module, "]%") || module.starts_with(' ') ||
                       module.ends_with(' ') || module.find("  ") != std::string_view::npos ||
                       module.ends_with('\\') || module.starts_with('#');
  if (refused) return fail("Module name cannot be used in an rsync module file");
  return {};
}

Result<void> check_rsync_user_name(std::string_view username) {
  const bool refused = username.empty() || has_control(username) || has_any(username, " ,:%") ||
                       username.starts_with('#') || username.starts_with('@') || username.ends_with('\\');
  if (refused) return fail("User name cannot be used in an rsync module file");
  return {};
}

Result<void> check_rsync_password(std::string_view password) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
  if (has_any(password, std::string_view("\n\r\0", 3))) {
    return fail("Password cannot be used in an rsync secrets file");
  }
  return {};
}

}  // namespace cairnvault
