// What the storage tests share: files written and read whole, programs stood in for on PATH, directories
// opened as the requests open them, and listing entries.
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "cairnshared/storage/packets.h"

namespace cairnvault::utils {

namespace fs = std::filesystem;
using cairnshared::FileTypes;

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A shell script at `path` that records its arguments in `path`.args and its working directory in
// `path`.cwd, prints `output` exactly, and ends with `ending` (e.g. "exit 3", "kill -9 $$").
inline void write_script(const fs::path& path, std::string_view output, std::string_view ending = "exit 0") {
  write_file(fs::path(path) += ".out", output);
  write_file(path, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}.args'\npwd > '{0}.cwd'\n"
                               "/bin/cat '{0}.out'\n{1}\n",
                               path.native(), ending));
  fs::permissions(path, fs::perms::owner_all);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The directory opened as the request handling opens it; an fd of -1 when it cannot be.
inline OpenedPath opened(const fs::path& directory) {
  return OpenedPath{UniqueFd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), directory};
}

// PATH set to one directory for the life of the object, so that "find" means the script put there.
class PathOverride {
 public:
  explicit PathOverride(const fs::path& directory) : saved_(getenv("PATH")) {
    setenv("PATH", directory.c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

inline FileTypes D(std::string name) {
  return {FileTypes::Kind::Dir, std::move(name)};
}
inline FileTypes F(std::string name) {
  return {FileTypes::Kind::File, std::move(name)};
}

}  // namespace cairnvault::utils
