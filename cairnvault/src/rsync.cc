#include "rsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "backup_area.h"
#include "cairnshared/utf8.h"
#include "logging/logging.h"
#include "rsync_names.h"
#include "runtime/tasks.h"
#include "texts.h"
#include "utils.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;
using cairnshared::fail;
using cairnshared::os_error;
using cairnshared::Result;

// The module file as the rsync daemon reads it: one writable, unlisted module open to one user.
constexpr std::string_view kModuleTemplate =
    "[{}]\npath = {}\nread only = no\nsecrets file = {}\nauth users = {}\nlist = false\n";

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

// Creates the directory and its missing parents unless something already exists there: the backup,
// modules and secrets directories themselves, which the operator configured.
awaitable<Result<void>> create_missing_directory(const fs::path& directory) {
  auto job = [directory]() -> Result<void> {
    if (utils::exists(directory)) return {};
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return std::unexpected(os_error(ec));
    return {};
  };
  auto created = run_blocking(std::move(job));
  co_return co_await std::move(created);
}

// The module's directory and the endpoint's backup directory in it, made beneath backup_dir.
awaitable<Result<void>> create_backup_directories(const std::string& backup_dir,
                                                  const BackupEndpoint& endpoint) {
  auto job = [backup_dir, module = endpoint.module, dir = endpoint.dir]() -> Result<void> {
    auto area = BackupArea::open(backup_dir);
    if (!area) return std::unexpected(area.error());
    return area->create_directories(module, dir);
  };
  auto created = run_blocking(std::move(job));
  co_return co_await std::move(created);
}

// Opens with O_CREAT|O_TRUNC: a new file gets `mode` (less the umask), an existing one keeps its mode and
// owner and gets only its content replaced.
Result<void> write_file(const fs::path& path, std::string_view content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(errno));
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error(error));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

awaitable<Result<void>> write_file_blocking(const fs::path& path, const std::string& content, mode_t mode) {
  auto job = [path, content, mode] { return write_file(path, content, mode); };
  auto written = run_blocking(std::move(job));
  co_return co_await std::move(written);
}

// Deletes whatever is at the path, if anything is.
awaitable<Result<void>> remove_if_present(const fs::path& path) {
  auto job = [path]() -> Result<void> {
    if (!utils::exists(path)) return {};
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  };
  auto removed = run_blocking(std::move(job));
  co_return co_await std::move(removed);
}

// The device link of a V2 request: backup_dir/<cleaned device name> -> ./<module>, made on backup_dir's
// descriptor. Anything already at the link's path (followed, as a status query does) is left alone; a link
// that cannot be made is logged and does not fail the request.
awaitable<void> make_device_link(const RsyncManager& manager, const BackupEndpoint& endpoint,
                                 std::string_view device_name) {
  // A module that would be refused makes no link: the endpoint creation that follows refuses it.
  if (!utils::is_plain_name(endpoint.module) || !check_rsync_texts(endpoint)) co_return;
  auto job = [backup_dir = manager.backup_dir(), link = utils::clean_file_name(device_name),
              target = (fs::path(".") / endpoint.module).native()]() -> Result<void> {
    auto area = BackupArea::open(backup_dir);
    if (!area) return std::unexpected(area.error());
    struct stat status;
    // The empty name is backup_dir itself, which exists.
    if (link.empty() || ::fstatat(area->fd(), link.c_str(), &status, 0) == 0) return {};
    if (::symlinkat(target.c_str(), area->fd(), link.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  };
  auto making = run_blocking(std::move(job));
  auto made = co_await std::move(making);
  if (!made) logs::main().error(texts::kLogDeviceLinkFailed, made.error().text);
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

awaitable<cairnshared::storage_server::CreateRsyncEndpoint> create_and_answer(RsyncManager& manager,
                                                                              BackupEndpoint& endpoint) {
  auto creating = manager.create_endpoint(std::move(endpoint));
  const auto created = co_await std::move(creating);
  co_return answer<cairnshared::storage_server::CreateRsyncEndpoint>(created,
                                                                     texts::kLogEndpointCreateFailed);
}

}  // namespace

RsyncManager::RsyncManager(const cairnshared::Config& config)
    : modules_dir_(config.rsync.modules_dir),
      secrets_dir_(config.rsync.secrets_dir),
      backup_dir_(config.backup_dir) {}

awaitable<Result<void>> RsyncManager::create_endpoint(BackupEndpoint endpoint) {
  if (auto checked = check_endpoint(endpoint); !checked) co_return checked;

  const fs::path backup_dir = backup_dir_;
  if (auto made = co_await create_missing_directory(backup_dir); !made) co_return made;
  if (auto made = co_await create_backup_directories(backup_dir_, endpoint); !made) co_return made;
  const fs::path modules_dir = modules_dir_;
  const fs::path secrets_dir = secrets_dir_;
  const std::array<const fs::path*, 2> directories{&modules_dir, &secrets_dir};
  for (const fs::path* directory : directories) {
    if (auto made = co_await create_missing_directory(*directory); !made) co_return made;
  }

  auto module_file = utils::get_rsync_module_path(modules_dir_, endpoint.module);
  if (!module_file) co_return std::unexpected(module_file.error());
  auto secret_file = utils::get_rsync_secret_path(secrets_dir_, endpoint.module);
  if (!secret_file) co_return std::unexpected(secret_file.error());

  auto module_dir = path_as_text(fs::path(backup_dir_) / endpoint.module);
  if (!module_dir) co_return std::unexpected(module_dir.error());
  auto secret_text = path_as_text(*secret_file);
  if (!secret_text) co_return std::unexpected(secret_text.error());

  const std::string module_text =
      fmt::format(kModuleTemplate, endpoint.module, *module_dir, *secret_text, endpoint.username);
  if (auto written = co_await write_file_blocking(*module_file, module_text, 0666); !written)
    co_return written;
  const std::string secret_line = fmt::format("{}:{}\n", endpoint.username, endpoint.password);
  co_return co_await write_file_blocking(*secret_file, secret_line, 0700);
}

awaitable<Result<void>> RsyncManager::remove_endpoint(std::string module) {
  if (auto clean = check_no_nul({module}); !clean) co_return clean;
  auto module_file = utils::get_rsync_module_path(modules_dir_, module);
  if (!module_file) co_return std::unexpected(module_file.error());
  auto secret_file = utils::get_rsync_secret_path(secrets_dir_, module);
  if (!secret_file) co_return std::unexpected(secret_file.error());

  if (auto removed = co_await remove_if_present(*module_file); !removed) co_return removed;
  co_return co_await remove_if_present(*secret_file);
}

awaitable<cairnshared::storage_server::CreateRsyncEndpoint> handle_create_endpoint(
    RsyncManager& manager, cairnshared::server_storage::CreateRsyncEndpoint request) {
  BackupEndpoint endpoint = endpoint_of(std::move(request.access), std::move(request.credentials));
  co_return co_await create_and_answer(manager, endpoint);
}

awaitable<cairnshared::storage_server::CreateRsyncEndpoint> handle_create_endpoint_v2(
    RsyncManager& manager, cairnshared::server_storage::CreateRsyncEndpointV2 request) {
  BackupEndpoint endpoint = endpoint_of(std::move(request.access), std::move(request.credentials));
  // A device name the system would cut short is refused with the request, before anything is made.
  if (auto clean = check_no_nul({request.device_name}); !clean) {
    co_return answer<cairnshared::storage_server::CreateRsyncEndpoint>(clean,
                                                                       texts::kLogEndpointCreateFailed);
  }
  co_await make_device_link(manager, endpoint, request.device_name);
  co_return co_await create_and_answer(manager, endpoint);
}

awaitable<cairnshared::storage_server::RemoveRsyncEndpoint> handle_remove_endpoint(
    RsyncManager& manager, cairnshared::server_storage::RemoveRsyncEndpoint request) {
  auto removing = manager.remove_endpoint(std::move(request.module));
  const auto removed = co_await std::move(removing);
  co_return answer<cairnshared::storage_server::RemoveRsyncEndpoint>(removed,
                                                                     texts::kLogEndpointDeleteFailed);
}

}  // namespace cairnvault
