// The name the log files carry: the file-name component of the running executable's path.
#pragma once

#include <optional>
#include <string>

namespace cairnvault {

// From the path the system reports for the executable (nullopt when it cannot): "./cairnvault" stands in for
// a missing path, "cairnvault" for a path without a file-name component; bytes that are not UTF-8 become
// U+FFFD.
std::string program_name_from(const std::optional<std::string>& executable_path);

// The same for this process, from the target of /proc/self/exe (symbolic links used to start it resolved).
std::string program_name();

}  // namespace cairnvault
