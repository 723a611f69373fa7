// An SQLite VFS over the system's own that fails chosen calls the way a failing disk does, for tests of what
// the queue database makes of such failures. While a FaultyVfs lives it is SQLite's default VFS for every
// connection the process opens; it passes everything through until faults are armed.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

// What to fail; everything else passes through.
struct Faults {
  // The syncs that make a commit durable fail with SQLITE_IOERR_FSYNC, this many times, without syncing:
  // syncs of a write-ahead log written to since its last sync whose last frame ends a commit (the log then
  // holds the commit whole; a checkpoint's sync of the log follows no write).
  int failing_commit_syncs = 0;
  // Deletions of a write-ahead log (when the last connection closes) fail, this many times.
  int failing_log_deletions = 0;
  // Writes that would make a write-ahead log longer fail as on a full disk.
  bool disk_full = false;
};

class FaultyVfs {
 public:
  FaultyVfs() {
    instance_ = this;
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "faulty";
    vfs_.pNext = nullptr;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &open;
    vfs_.xDelete = &delete_file;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FaultyVfs() {
    sqlite3_vfs_unregister(&vfs_);
    instance_ = nullptr;
  }
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

  void arm(const Faults& faults) {
    failing_commit_syncs_ = faults.failing_commit_syncs;
    failing_log_deletions_ = faults.failing_log_deletions;
    disk_full_ = faults.disk_full;
  }
  void disarm() { arm({}); }

 private:
  // SQLite's file object for this VFS; the system VFS's own follows it in the same allocation.
  struct File {
    sqlite3_file base;
    bool log;
    bool written;  // since the last sync
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real(); }
  static bool is_log(sqlite3_file* file) { return reinterpret_cast<File*>(file)->log; }

  static std::uint32_t big_endian(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }

  // Whether the log's last frame carries a commit's database size: a log header of 32 bytes, then frames of
  // a 24-byte header and a page each.
  static bool ends_in_commit(sqlite3_file* log) {
    sqlite3_int64 size = 0;
    unsigned char header[32];
    if (log->pMethods->xFileSize(log, &size) != SQLITE_OK || size <= 32 ||
        log->pMethods->xRead(log, header, sizeof header, 0) != SQLITE_OK) {
      return false;
    }
    std::uint32_t page = big_endian(header + 8);
    if (page == 1) page = 65536;
    const sqlite3_int64 frame = 24 + sqlite3_int64{page};
    unsigned char frame_header[8];
    if ((size - 32) % frame != 0 ||
        log->pMethods->xRead(log, frame_header, sizeof frame_header, size - frame) != SQLITE_OK) {
      return false;
    }
    return big_endian(frame_header + 4) != 0;
  }

  static bool take(std::atomic<int>& count) {
    int left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* own = reinterpret_cast<File*>(file);
    own->base.pMethods = nullptr;
    own->log = (flags & SQLITE_OPEN_WAL) != 0;
    own->written = false;
    const int rc = instance_->real_->xOpen(instance_->real_, name, own->real(), flags, out_flags);
    if (own->real()->pMethods != nullptr) own->base.pMethods = &kMethods;
    return rc;
  }

  static int delete_file(sqlite3_vfs*, const char* name, int sync_dir) {
    const std::string_view path(name);
    if (path.ends_with("-wal") && take(instance_->failing_log_deletions_)) return SQLITE_IOERR_DELETE;
    return instance_->real_->xDelete(instance_->real_, name, sync_dir);
  }

  static int sync(sqlite3_file* file, int flags) {
    const bool written = std::exchange(reinterpret_cast<File*>(file)->written, false);
    if (is_log(file) && written && instance_->failing_commit_syncs_.load() > 0 &&
        ends_in_commit(real(file)) && take(instance_->failing_commit_syncs_)) {
      return SQLITE_IOERR_FSYNC;
    }
    return real(file)->pMethods->xSync(real(file), flags);
  }

  static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    sqlite3_int64 size = 0;
    if (is_log(file) && instance_->disk_full_ &&
        real(file)->pMethods->xFileSize(real(file), &size) == SQLITE_OK && offset + amount > size) {
      return SQLITE_FULL;
    }
    reinterpret_cast<File*>(file)->written = true;
    return real(file)->pMethods->xWrite(real(file), data, amount, offset);
  }

  // Everything else goes to the system VFS's file as it is.
  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
        return real(f)->pMethods->xRead(real(f), data, amount, offset);
      },
      &write,
      [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
      &sync,
      [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
      [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
      },
      [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
      [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return real(f)->pMethods->xFetch(real(f), offset, amount, out);
      },
      [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        return real(f)->pMethods->xUnfetch(real(f), offset, page);
      },
  };

  static inline FaultyVfs* instance_ = nullptr;
  std::atomic<int> failing_commit_syncs_{0};
  std::atomic<int> failing_log_deletions_{0};
  std::atomic<bool> disk_full_{false};
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
};
