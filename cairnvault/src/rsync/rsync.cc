#include "rsync/rsync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "backup_area/node_names.h"
#include "backup_area/paths.h"
#include "cairnshared/utf8.h"
#include "logging/logging.h"
#include "rsync/rsync_names.h"
#include "runtime/file_io.h"
#include "runtime/unique_fd.h"
#include "texts.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;
using cairnshared::fail;
using cairnshared::os_error;
using cairnshared::Result;

// The module file as the rsync daemon reads it: one writable, unlisted module open to one user, whose
// clients never see the node's own names in it.
constexpr std::string_view kModuleLines =
    "[{}]\npath = {}\nread only = no\nsecrets file = {}\nauth users = {}\nlist = false\n";
// What an older version wrote begins each of its six lines so, and nothing else.
constexpr std::string_view kOlderModuleLines[] = {
    "[", "path = ", "read only = no", "secrets file = ", "auth users = ", "list = false"};
// The largest module or secrets file whose content is kept to be put back when a request fails.
constexpr std::size_t kLargestEndpointFile = 1 << 20;

// The texts that go into the module and secrets files.
Result<void> check_rsync_texts(const BackupEndpoint& endpoint) {
  if (auto module = check_rsync_module_name(endpoint.module); !module) return module;
  if (auto user = check_rsync_user_name(endpoint.username); !user) return user;
  return check_rsync_password(endpoint.password);
}

// Everything create_endpoint refuses before it touches the disk.
Result<void> check_endpoint(const BackupEndpoint& endpoint) {
  if (auto clean = check_no_nul({endpoint.module, endpoint.dir}); !clean) return clean;
  if (auto creatable = utils::check_creatable(endpoint.module, endpoint.dir); !creatable) return creatable;
  return check_rsync_texts(endpoint);
}

// A path goes into the module file as text, so it has to be UTF-8 as it is.
Result<std::string> path_as_text(const fs::path& path) {
  if (!cairnshared::utf8::is_valid(path.native())) return fail(texts::kPathNotUtf8);
  return path.native();
}

// The file's content, or nullopt when nothing is there. Module and secrets files are a few lines long.
Result<std::optional<std::string>> content_of(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(os_error(errno));
  }
  return read_all(fd.get(), kLargestEndpointFile);
}

// Removes the file, if there is one, and syncs its directory: a removal that was acknowledged stays done.
Result<void> unlink_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  return sync_parent_directory(path);
}

// The file replaced durably (replace_file: a power cut leaves the old content or the new one, whole; a new
// file gets `mode` less the umask, an existing one keeps its mode and owner), recorded in `changes`: undoing
// it puts back the content the file had the same way, or removes a file that was not there.
Result<void> replace_endpoint_file(const fs::path& path, const std::string& content, mode_t mode,
                                   EndpointChanges& changes) {
  auto previous = content_of(path);
  if (!previous) return std::unexpected(previous.error());
  changes.add([path, previous = std::move(*previous), mode]() -> Result<void> {
    if (previous) return replace_file(path, *previous, {mode});
    return unlink_if_present(path);
  });
  return replace_file(path, content, {mode});
}

// The module's directory and the endpoint's backup directory in it, made beneath backup_dir; undoing
// removes those this call made.
Result<void> create_backup_directories(const DiskGuard& guard, const BackupEndpoint& endpoint,
                                       EndpointChanges& changes) {
  auto area = BackupArea::open(guard);
  if (!area) return std::unexpected(area.error());
  auto kept = area->create_directories(endpoint.module, endpoint.dir);
  if (!kept) return std::unexpected(kept.error());
  changes.add([&guard, module = endpoint.module, dir = endpoint.dir, kept = *kept]() -> Result<void> {
    auto area = BackupArea::open(guard);
    if (!area) return std::unexpected(area.error());
    return area->remove_made_directories(module, dir, kept);
  });
  return {};
}

// The device link of a V2 request: backup_dir/<cleaned device name> -> ./<module>, made on backup_dir's
// descriptor. Anything already at the link's path (followed, as a status query does) is left alone. A link
// this call made is recorded in `changes`: undoing removes it, if it is still a link.
Result<void> make_device_link(const DiskGuard& guard, const BackupEndpoint& endpoint,
                              std::string_view device_name, EndpointChanges& changes) {
  const std::string link = utils::clean_file_name(device_name);
  const std::string target = (fs::path(".") / endpoint.module).native();
  auto area = BackupArea::open(guard);
  if (!area) return std::unexpected(area.error());
  struct stat status;
  // The empty name is backup_dir itself, which exists.
  if (link.empty() || ::fstatat(area->fd(), link.c_str(), &status, 0) == 0) return {};
  if (::symlinkat(target.c_str(), area->fd(), link.c_str()) != 0) return std::unexpected(os_error(errno));
  changes.add([&guard, link]() -> Result<void> {
    auto area = BackupArea::open(guard);
    if (!area) return std::unexpected(area.error());
    struct stat status;
    if (::fstatat(area->fd(), link.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode)) {
      return {};
    }
    if (::unlinkat(area->fd(), link.c_str(), 0) != 0) return std::unexpected(os_error(errno));
    return sync_directory(area->fd());
  });
  // The link is on the disk before the endpoint is acknowledged.
  return sync_directory(area->fd());
}

// Exactly the six lines an older version wrote: each begins as it wrote it, and none more.
bool is_older_module_file(std::string_view content) {
  std::size_t line = 0;
  for (std::size_t start = 0; start < content.size(); ++line) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos || line >= std::size(kOlderModuleLines)) return false;
    if (!content.substr(start, end - start).starts_with(kOlderModuleLines[line])) return false;
    start = end + 1;
  }
  return line == std::size(kOlderModuleLines);
}

// backup_dir and, when the module is a guarded one, its disk: each must be the file system it was. Anything
// else wrong with the module is the endpoint creation's to find.
Result<void> check_module_disk(const RsyncManager& manager, const std::string& module) {
  auto area = BackupArea::open(manager.guard());
  if (!area) return std::unexpected(area.error());
  auto location = utils::is_plain_name(module) ? locate(manager.backup_dir(), {module})
                                               : std::unexpected(cairnshared::Error{});
  if (!location) return {};
  auto opened = area->open(*location, BackupArea::kDirectory);
  if (!opened && opened.error().kind == cairnshared::ErrorKind::area_unavailable) {
    return std::unexpected(opened.error());
  }
  return {};
}

BackupEndpoint endpoint_of(cairnshared::RsyncAccess access, cairnshared::RsyncPrivileges credentials) {
  return BackupEndpoint{std::move(access.module), std::move(access.dir), std::move(credentials.username),
                        std::move(credentials.password)};
}

// Success(0); or, after the request's own error line, Error with the error's text.
template <class Reply>
Reply answer(const Result<void>& outcome, fmt::format_string<const std::string&> error_line) {
  if (outcome) return Reply{cairnshared::success<std::int32_t>(0)};
  logs::main().error(error_line, outcome.error().text);
  return Reply{cairnshared::failure<std::int32_t>(outcome.error().text)};
}

// Creates the endpoint after whatever `changes` holds already (a device link); a failure undoes them all.
cairnshared::storage_server::CreateRsyncEndpoint create_and_answer(const RsyncManager& manager,
                                                                   const BackupEndpoint& endpoint,
                                                                   EndpointChanges& changes) {
  auto created = manager.create_endpoint(endpoint, changes);
  if (!created) {
    if (auto undone = changes.undo(); !undone) {
      logs::main().error(texts::kLogEndpointUndoFailed, undone.error().text);
    }
  }
  return answer<cairnshared::storage_server::CreateRsyncEndpoint>(created, texts::kLogEndpointCreateFailed);
}

}  // namespace

Result<void> EndpointChanges::undo() {
  Result<void> first;
  for (auto step = undo_.rbegin(); step != undo_.rend(); ++step) {
    if (auto undone = (*step)(); !undone && first) first = undone;
  }
  undo_.clear();
  return first;
}

RsyncManager::RsyncManager(const cairnshared::Config& config, std::shared_ptr<const DiskGuard> guard)
    : modules_dir_(config.rsync.modules_dir),
      secrets_dir_(config.rsync.secrets_dir),
      backup_dir_(config.backup_dir),
      guard_(std::move(guard)) {}

Result<void> RsyncManager::prepare_directories() const {
  for (const std::string* directory : {&modules_dir_, &secrets_dir_}) {
    if (auto made = create_directories_synced(*directory); !made) return made;
  }
  return {};
}

Result<std::size_t> RsyncManager::update_older_module_files() const {
  const UniqueFd directory(::open(modules_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return std::unexpected(os_error(errno));
  const int listing = ::dup(directory.get());
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(listing < 0 ? nullptr : ::fdopendir(listing), ::closedir);
  if (!dir) {
    if (listing >= 0) ::close(listing);
    return std::unexpected(os_error(errno));
  }
  std::size_t updated = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!name.ends_with(".conf")) continue;
    const UniqueFd file(
        ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) continue;
    auto content = read_all(file.get(), kLargestEndpointFile);
    if (!content || !is_older_module_file(*content)) continue;
    if (auto replaced = replace_file(directory.get(), name, *content + kRsyncExcludeLine, {0666});
        !replaced) {
      return std::unexpected(replaced.error());
    }
    ++updated;
  }
  return updated;
}

Result<void> RsyncManager::create_endpoint(const BackupEndpoint& endpoint, EndpointChanges& changes) const {
  if (auto checked = check_endpoint(endpoint); !checked) return checked;

  if (auto made = create_backup_directories(*guard_, endpoint, changes); !made) return made;
  if (auto made = prepare_directories(); !made) return made;

  auto module_file = utils::get_rsync_module_path(modules_dir_, endpoint.module);
  if (!module_file) return std::unexpected(module_file.error());
  auto secret_file = utils::get_rsync_secret_path(secrets_dir_, endpoint.module);
  if (!secret_file) return std::unexpected(secret_file.error());

  auto module_dir = path_as_text(fs::path(backup_dir_) / endpoint.module);
  if (!module_dir) return std::unexpected(module_dir.error());
  auto secret_text = path_as_text(*secret_file);
  if (!secret_text) return std::unexpected(secret_text.error());

  const std::string module_text =
      fmt::format(kModuleLines, endpoint.module, *module_dir, *secret_text, endpoint.username) +
      kRsyncExcludeLine;
  if (auto written = replace_endpoint_file(*module_file, module_text, 0666, changes); !written)
    return written;
  const std::string secret_line = fmt::format("{}:{}\n", endpoint.username, endpoint.password);
  return replace_endpoint_file(*secret_file, secret_line, 0700, changes);
}

Result<void> RsyncManager::remove_endpoint(const std::string& module) const {
  if (auto clean = check_no_nul({module}); !clean) return clean;
  auto module_file = utils::get_rsync_module_path(modules_dir_, module);
  if (!module_file) return std::unexpected(module_file.error());
  auto secret_file = utils::get_rsync_secret_path(secrets_dir_, module);
  if (!secret_file) return std::unexpected(secret_file.error());

  if (auto removed = unlink_if_present(*module_file); !removed) return removed;
  return unlink_if_present(*secret_file);
}

cairnshared::storage_server::CreateRsyncEndpoint handle_create_endpoint(
    const RsyncManager& manager, cairnshared::server_storage::CreateRsyncEndpoint request) {
  const BackupEndpoint endpoint = endpoint_of(std::move(request.access), std::move(request.credentials));
  EndpointChanges changes;
  return create_and_answer(manager, endpoint, changes);
}

cairnshared::storage_server::CreateRsyncEndpoint handle_create_endpoint_v2(
    const RsyncManager& manager, cairnshared::server_storage::CreateRsyncEndpointV2 request) {
  const BackupEndpoint endpoint = endpoint_of(std::move(request.access), std::move(request.credentials));
  // A device name the system would cut short is refused with the request, before anything is made.
  if (auto clean = check_no_nul({request.device_name}); !clean) {
    return answer<cairnshared::storage_server::CreateRsyncEndpoint>(clean, texts::kLogEndpointCreateFailed);
  }
  // A backup area, or a guarded module, that is not there (a disk not mounted) gets neither a link nor an
  // endpoint.
  if (auto disk = check_module_disk(manager, endpoint.module); !disk) {
    return answer<cairnshared::storage_server::CreateRsyncEndpoint>(disk, texts::kLogEndpointCreateFailed);
  }
  EndpointChanges changes;
  // A module that would be refused makes no link: the endpoint creation that follows refuses it. A link
  // that cannot be made is logged and does not fail the request.
  if (utils::is_plain_name(endpoint.module) && check_rsync_texts(endpoint)) {
    if (auto made = make_device_link(manager.guard(), endpoint, request.device_name, changes); !made) {
      logs::main().error(texts::kLogDeviceLinkFailed, made.error().text);
    }
  }
  return create_and_answer(manager, endpoint, changes);
}

cairnshared::storage_server::RemoveRsyncEndpoint handle_remove_endpoint(
    const RsyncManager& manager, cairnshared::server_storage::RemoveRsyncEndpoint request) {
  return answer<cairnshared::storage_server::RemoveRsyncEndpoint>(manager.remove_endpoint(request.module),
                                                                  texts::kLogEndpointDeleteFailed);
}

}  // namespace cairnvault
