/*
 * Lets SQLite read a database through a descriptor whose number travels in the file name.
 * file_name writes that number, vfs_open parses it back, duplicates the descriptor and installs
 * kFileMethods, and SQLite's later reads, size queries and locks go through the duplicate. Calls
 * that would change the database are refused. Randomness, sleep, time, last-error queries and
 * unnamed files go to the VFS that was the default at registration. The caller's descriptor has to
 * be open for reading and stay open until SQLite has opened the database.
 */
#include "backup_area/descriptor_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>

namespace cairnvault::descriptor_vfs {
namespace {

constexpr const char* kName = "cairnvault-descriptor";
constexpr std::string_view kPrefix = "descriptor:";

// The database header's read and write format versions (offsets 18 and 19): 2 means WAL mode.
constexpr sqlite3_int64 kFormatVersions = 18;

// SQLite allocates szOsFile bytes and passes them around as sqlite3_file*; the cast in fd_of works
// only because base lies at offset zero.
struct DescriptorFile {
  sqlite3_file base;  // first, as SQLite requires
  int fd;
};

int fd_of(sqlite3_file* file) {
  return reinterpret_cast<DescriptorFile*>(file)->fd;
}

int file_close(sqlite3_file* file) {
  ::close(fd_of(file));
  return SQLITE_OK;
}

// pread leaves the file offset alone, which matters because a duplicate shares its offset with the
// caller's descriptor.
int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  int got = 0;
  while (got < amount) {
    const ssize_t n = ::pread(fd_of(file), bytes + got, static_cast<std::size_t>(amount - got), offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SQLITE_IOERR_READ;
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  // The write-ahead log is never read, so a WAL database is read as a rollback one: its main file.
  for (sqlite3_int64 at = kFormatVersions; at < kFormatVersions + 2; ++at) {
    // A read of 100 bytes at offset 0 has both version bytes at indexes 18 and 19, while a read of
    // 16 bytes at offset 24 touches neither. The bounds use got, not amount, so that only bytes
    // really read are examined.
    if (at >= offset && at < offset + got && bytes[at - offset] == 2) bytes[at - offset] = 1;
  }
  if (got < amount) {
    // SQLite expects the missing tail of a short read to be zeroed. An empty file gives got 0, a
    // buffer of zeros and the short-read code, which SQLite does not treat as a failed disk.
    std::memset(bytes + got, 0, static_cast<std::size_t>(amount - got));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int file_write(sqlite3_file*, const void*, int, sqlite3_int64) {
  return SQLITE_READONLY;
}

int file_truncate(sqlite3_file*, sqlite3_int64) {
  return SQLITE_READONLY;
}

int file_sync(sqlite3_file*, int) {
  return SQLITE_OK;
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  struct stat status;
  if (::fstat(fd_of(file), &status) != 0) return SQLITE_IOERR_FSTAT;
  *size = status.st_size;
  return SQLITE_OK;
}

// SQLite's lock bytes: a writer about to write holds the pending byte, and while it writes, the whole shared
// range. Readers here take the same locks SQLite's own VFS takes, as open-file-description locks, so that a
// database in the middle of being written fails at once with "database is locked" instead of being read
// half-written, and so that two lookups of this process never release each other's locks.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// Never waits: a conflicting lock makes it return false at once. The zero initialisation is
// needed, since open-file-description locks demand l_pid 0. Duplicates share one open file
// description and so one set of locks; independent lookups need descriptors that were opened
// separately.
bool set_lock(int fd, short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

int file_lock(sqlite3_file* file, int level) {
  if (level != SQLITE_LOCK_SHARED) return SQLITE_IOERR_LOCK;  // a read-only connection never writes
  const int fd = fd_of(file);
  // Holding the pending byte for a moment turns new readers away while a writer waits for the
  // existing ones to finish.
  if (!set_lock(fd, F_RDLCK, kPendingByte, 1)) return SQLITE_BUSY;
  // The result is kept rather than returned, because the pending byte has to be released whether
  // or not the shared range was obtained.
  const bool shared = set_lock(fd, F_RDLCK, kSharedFirst, kSharedSize);
  set_lock(fd, F_UNLCK, kPendingByte, 1);
  return shared ? SQLITE_OK : SQLITE_BUSY;
}

int file_unlock(sqlite3_file* file, int level) {
  // Shared is the highest level file_lock grants, so an unlock down to shared has nothing to
  // release.
  if (level == SQLITE_LOCK_NONE) set_lock(fd_of(file), F_UNLCK, kSharedFirst, kSharedSize);
  return SQLITE_OK;
}

int file_check_reserved_lock(sqlite3_file* file, int* reserved) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kReservedByte;
  lock.l_len = 1;
  // Only a probe: the system changes l_type to F_UNLCK when a write lock could be placed, and
  // otherwise describes the lock in the way. Nothing is locked here.
  if (::fcntl(fd_of(file), F_OFD_GETLK, &lock) != 0) return SQLITE_IOERR_CHECKRESERVEDLOCK;
  *reserved = lock.l_type != F_UNLCK;
  return SQLITE_OK;
}

int file_control(sqlite3_file*, int, void*) {
  return SQLITE_NOTFOUND;
}

int file_sector_size(sqlite3_file*) {
  return 4096;
}

int file_device_characteristics(sqlite3_file*) {
  return 0;
}

// Version 1 offers no shared-memory methods, which SQLite normally needs for WAL mode; file_read's
// change to the header is what lets such a database open.
const sqlite3_io_methods kFileMethods = {
    .iVersion = 1,
    .xClose = file_close,
    .xRead = file_read,
    .xWrite = file_write,
    .xTruncate = file_truncate,
    .xSync = file_sync,
    .xFileSize = file_size,
    .xLock = file_lock,
    .xUnlock = file_unlock,
    .xCheckReservedLock = file_check_reserved_lock,
    .xFileControl = file_control,
    .xSectorSize = file_sector_size,
    .xDeviceCharacteristics = file_device_characteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

sqlite3_vfs* default_vfs(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite calls xClose after a failed open if pMethods is set, so it has to be null on each
  // refusal below.
  file->pMethods = nullptr;
  // The default VFS builds its own file object in this same buffer, which is why registered takes
  // the larger of the two szOsFile values.
  if (name == nullptr) return default_vfs(vfs)->xOpen(default_vfs(vfs), name, file, flags, out_flags);
  const std::string_view text(name);
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || !text.starts_with(kPrefix)) return SQLITE_CANTOPEN;
  int fd = -1;
  const char* end = text.data() + text.size();
  // The number must fill the rest of the name: "descriptor:12" gives 12, while "descriptor:12x"
  // and a bare "descriptor:" are refused.
  if (auto [stop, ec] = std::from_chars(text.data() + kPrefix.size(), end, fd);
      ec != std::errc() || stop != end) {
    return SQLITE_CANTOPEN;
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return SQLITE_CANTOPEN;
  auto* opened = reinterpret_cast<DescriptorFile*>(file);
  opened->fd = own;
  opened->base.pMethods = &kFileMethods;
  // Reports the access really given, so that SQLite treats the database as read-only even if more
  // was asked for.
  if (out_flags != nullptr) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char*, int) {
  return SQLITE_IOERR_DELETE;
}

// No journal or log exists beside a database of this VFS.
int vfs_access(sqlite3_vfs*, const char*, int, int* result) {
  *result = 0;
  return SQLITE_OK;
}

int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  // size includes the closing NUL: a name of 10 bytes needs a size of at least 11.
  if (static_cast<int>(std::strlen(name)) >= size) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}

int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return default_vfs(vfs)->xRandomness(default_vfs(vfs), size, out);
}

int vfs_sleep(sqlite3_vfs* vfs, int microseconds) {
  return default_vfs(vfs)->xSleep(default_vfs(vfs), microseconds);
}

int vfs_current_time(sqlite3_vfs* vfs, double* now) {
  return default_vfs(vfs)->xCurrentTime(default_vfs(vfs), now);
}

int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return default_vfs(vfs)->xGetLastError(default_vfs(vfs), size, out);
}

int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return default_vfs(vfs)->xCurrentTimeInt64(default_vfs(vfs), now);
}

sqlite3_vfs* registered() {
  // Static because SQLite keeps the pointer after registration.
  static sqlite3_vfs vfs;
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* fallback = sqlite3_vfs_find(nullptr);
    vfs = sqlite3_vfs{
        .iVersion = 2,
        .szOsFile = std::max(static_cast<int>(sizeof(DescriptorFile)), fallback->szOsFile),
        .mxPathname = fallback->mxPathname,
        .pNext = nullptr,
        .zName = kName,
        .pAppData = fallback,
        .xOpen = vfs_open,
        .xDelete = vfs_delete,
        .xAccess = vfs_access,
        .xFullPathname = vfs_full_pathname,
        .xDlOpen = nullptr,
        .xDlError = nullptr,
        .xDlSym = nullptr,
        .xDlClose = nullptr,
        .xRandomness = vfs_randomness,
        .xSleep = vfs_sleep,
        .xCurrentTime = vfs_current_time,
        .xGetLastError = vfs_last_error,
        .xCurrentTimeInt64 = vfs_current_time_int64,
        .xSetSystemCall = nullptr,
        .xGetSystemCall = nullptr,
        .xNextSystemCall = nullptr,
    };
    // The 0 keeps this VFS from becoming the default, so databases opened without naming it are
    // unaffected.
    sqlite3_vfs_register(&vfs, 0);
  });
  return &vfs;
}

}  // namespace

const char* name() {
  return registered()->zName;
}

std::string file_name(int fd) {
  return std::string(kPrefix) + std::to_string(fd);
}

}  // namespace cairnvault::descriptor_vfs
