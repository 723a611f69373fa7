/*
 * Takes the target of the link to the running executable and keeps its last component, with a
 * fixed name when there is none.
 */
#include "logging/program_name.h"

#include <filesystem>
#include <system_error>

#include "cairnshared/utf8.h"

namespace cairnvault {

std::string program_name_from(const std::optional<std::string>& executable_path) {
  const std::filesystem::path path = executable_path.value_or("./cairnvault");
  const std::string name = path.filename().native();
  // filename() is empty after a trailing slash, and "/opt/.." gives "..".
  if (name.empty() || name == "." || name == "..") return "cairnvault";
  return cairnshared::utf8::lossy(name);
}

std::string program_name() {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  return program_name_from(ec ? std::nullopt : std::optional<std::string>(target.native()));
}

}  // namespace cairnvault
