/*
 * Tells the node's own names from those of backups and makes new ones; the prefix put before each
 * random name is the one the check and the find arguments match on.
 */
#include "backup_area/node_names.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace cairnvault {

bool is_node_name(std::string_view name) {
  return name == kNodeDirName || name == kVolumeMarkerName || name.starts_with(kRemovedPrefix);
}

std::string new_removed_name() {
  std::uint64_t random = 0;
  while (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random) && errno == EINTR) {
  }
  // Padded with zeros to 16 digits, so 0xab ends in 00000000000000ab.
  return fmt::format("{}{:016x}", kRemovedPrefix, random);
}

std::vector<std::string> find_prune_arguments() {
  return {"(",  "-name",  std::string(kRemovedPrefix) + "*",
          "-o", "-name",  kVolumeMarkerName,
          "-o", "-name",  kNodeDirName,
          ")",  "-prune", "-o"};
}

}  // namespace cairnvault
