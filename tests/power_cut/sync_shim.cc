// A library the power-cut test loads into the daemon (LD_PRELOAD) to tie the write log to the daemon's steps,
// or to take its syncs away.
//
//   CAIRNVAULT_CUT_CONTROL=PATH   every sync call (fsync, fdatasync, syncfs, sync_file_range), rename,
//                                 unlink, mkdir and symlink of the process writes a mark to PATH (the
//                                 control file of cairnvault-write-log-fs): a sync's mark before and after
//                                 the call, the others' after it, with what the call named and its outcome.
//   CAIRNVAULT_CUT_NO_SYNC=1      the sync calls do nothing and succeed: the control run, a daemon that never
//                                 makes anything durable, which the test's judge must catch.
// Either may be set alone. Every call is handed on to the next definition (the C library's) unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The next definition of a function (the C library's), looked up on first use and kept in the caller's
// constant-initialized atomic: no static here is initialized at run time under a guard, as a sanitizer's
// runtime calls us before it can guard one (ThreadSanitizer crashes in __cxa_guard_release there).
template <class Function>
Function next(std::atomic<void*>& cached, const char* name) {
  void* function = cached.load(std::memory_order_relaxed);
  if (function == nullptr) {
    function = ::dlsym(RTLD_NEXT, name);
    cached.store(function, std::memory_order_relaxed);
  }
  return reinterpret_cast<Function>(function);
}

// The environment is read at every call, never kept: a sanitizer's runtime makes calls of ours (a mkdir
// for its log's directory) before the C library has the environment, when getenv still finds nothing.
bool syncs_disabled() {
  const char* value = std::getenv("CAIRNVAULT_CUT_NO_SYNC");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The control file, opened on the first call that finds it named (and kept open); -1 when no marks are
// wanted, or it cannot be opened.
int control() {
  static constinit std::atomic<int> fd{-1};
  if (const int opened = fd.load(); opened >= 0) return opened;
  const char* path = std::getenv("CAIRNVAULT_CUT_CONTROL");
  if (path == nullptr) return -1;
  const int opened = ::open(path, O_WRONLY | O_CLOEXEC);
  if (opened < 0) return -1;
  int none = -1;
  if (!fd.compare_exchange_strong(none, opened)) ::close(opened);
  return fd.load();
}

// The path a descriptor names, for marks ("?" when the system will not say).
void name_of(int fd, char* out, std::size_t size) {
  char link[64];
  if (fd == AT_FDCWD) {
    std::snprintf(out, size, ".");
    return;
  }
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, out, size - 1);
  if (length < 0) {
    std::snprintf(out, size, "?");
    return;
  }
  out[length] = '\0';
}

// One mark: "pid P: TEXT", with errno kept as the call left it.
__attribute__((format(printf, 1, 2))) void mark(const char* format, ...) {
  const int fd = control();
  if (fd < 0) return;
  const int saved = errno;
  char text[1024];
  int length = std::snprintf(text, sizeof text, "pid %d: ", static_cast<int>(::getpid()));
  va_list arguments;
  va_start(arguments, format);
  length += std::vsnprintf(text + length, sizeof text - static_cast<std::size_t>(length), format, arguments);
  va_end(arguments);
  if (length > static_cast<int>(sizeof text) - 1) length = sizeof text - 1;
  // One write is one mark; a lost mark only makes the test's report vaguer.
  [[maybe_unused]] const ssize_t written = ::write(fd, text, static_cast<std::size_t>(length));
  errno = saved;
}

int outcome(int result) {
  return result == 0 ? 0 : errno;
}

// A sync call: marked before and after, or skipped in the control run.
template <class Call>
int synced(const char* what, int fd, Call call) {
  char name[512];
  const bool marked = control() >= 0;
  if (marked) {
    name_of(fd, name, sizeof name);
    mark("%s begin %s%s", what, name, syncs_disabled() ? " (skipped)" : "");
  }
  const int result = syncs_disabled() ? 0 : call();
  if (marked) mark("%s end %s = %d", what, name, outcome(result));
  return result;
}

// A call on a name below a directory descriptor, handed on, then marked with its outcome.
template <class Function, class... Arguments>
int named(std::atomic<void*>& cached, const char* what, int directory, const char* path,
          Arguments... arguments) {
  const int result = next<Function>(cached, what)(arguments...);
  const int saved = errno;  // the call's, which opening the control file may change
  if (control() >= 0) {
    char name[512];
    name_of(directory, name, sizeof name);
    mark("%s %s / %s = %d", what, name, path, result == 0 ? 0 : saved);
  }
  errno = saved;
  return result;
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static constinit std::atomic<void*> cached{nullptr};
  const auto real = next<int (*)(int)>(cached, "fsync");
  return synced("fsync", fd, [&] { return real(fd); });
}

int fdatasync(int fd) {
  static constinit std::atomic<void*> cached{nullptr};
  const auto real = next<int (*)(int)>(cached, "fdatasync");
  return synced("fdatasync", fd, [&] { return real(fd); });
}

int syncfs(int fd) {
  static constinit std::atomic<void*> cached{nullptr};
  const auto real = next<int (*)(int)>(cached, "syncfs");
  return synced("syncfs", fd, [&] { return real(fd); });
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
  static constinit std::atomic<void*> cached{nullptr};
  const auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>(cached, "sync_file_range");
  return synced("sync_file_range", fd, [&] { return real(fd, offset, length, flags); });
}

int rename(const char* from, const char* to) {
  static constinit std::atomic<void*> cached{nullptr};
  return named<int (*)(const char*, const char*)>(cached, "rename", AT_FDCWD, from, from, to);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
  static constinit std::atomic<void*> cached{nullptr};
  return named<int (*)(int, const char*, int, const char*)>(cached, "renameat", from_directory, from,
                                                            from_directory, from, to_directory, to);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to, unsigned int flags) {
  static constinit std::atomic<void*> cached{nullptr};
  return named<int (*)(int, const char*, int, const char*, unsigned int)>(
      cached, "renameat2", from_directory, from, from_directory, from, to_directory, to, flags);
}

int unlink(const char* path) {
  static constinit std::atomic<void*> cached{nullptr};
  return named<int (*)(const char*)>(cached, "unlink", AT_FDCWD, path, path);
}

int unlinkat(int directory, const char* path, int flags) {
  static constinit std::atomic<void*> cached{nullptr};
  return named<int (*)(int, const char*, int)>(cached, "unlinkat", directory, path, directory, path, flags);
}

int mkdir(const char* path, mode_t mode) {
  static constinit std::atomic<void*> cached{nullptr};
  return named<int (*)(const char*, mode_t)>(cached, "mkdir", AT_FDCWD, path, path, mode);
}

int mkdirat(int directory, const char* path, mode_t mode) {
  static constinit std::atomic<void*> cached{nullptr};
  return named<int (*)(int, const char*, mode_t)>(cached, "mkdirat", directory, path, directory, path, mode);
}

int symlinkat(const char* target, int directory, const char* path) {
  static constinit std::atomic<void*> cached{nullptr};
  return named<int (*)(const char*, int, const char*)>(cached, "symlinkat", directory, path, target,
                                                       directory, path);
}

}  // extern "C"
