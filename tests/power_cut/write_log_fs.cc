// cairnvault-write-log-fs: serves one disk image as a file and logs every write and flush that reaches it,
// in the order they complete, for the power-cut test (test_power_cut.py).
//
//   cairnvault-write-log-fs IMAGE LOG MOUNTPOINT
//
// MOUNTPOINT then holds two files:
//   image     IMAGE itself: reads and writes go to it, and each write, zeroing and flush is appended to LOG;
//   control   write-only: every write to it is appended to LOG as one mark (its bytes, a trailing line feed
//             left out), between the writes and flushes it came between.
// A loop device on MOUNTPOINT/image holds the file system under test: without a writeback cache FUSE hands
// on every write of the loop driver as it comes, and the loop driver turns the block layer's flushes into
// fsyncs of this file. Requests are served one at a time (the program runs single-threaded), so the log's
// order is the order in which they completed.
//
// LOG starts with the line "cairnvault write log 1\n"; then records, integers little-endian:
//   'W' u64 offset, u32 length, the bytes       a write that completed
//   'Z' u64 offset, u64 length                  a range that reads as zeros from then on (discard, zeroing)
//   'F' u8 datasync                             a flush: every write before it is on the disk
//   'M' u32 length, the text                    a mark
// The program runs in the foreground until the file system is unmounted; the log is complete once it has
// exited.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr char kImage[] = "/image";
constexpr char kControl[] = "/control";
constexpr char kLogHeader[] = "cairnvault write log 1\n";

int image_fd = -1;
std::FILE* log_file = nullptr;

void put(const void* bytes, std::size_t size) {
  if (std::fwrite(bytes, 1, size, log_file) != size) {
    std::perror("cairnvault-write-log-fs: the log cannot be written");
    std::_Exit(1);
  }
}

template <class Integer>
void put_integer(Integer value) {
  // x86-64 and every other little-endian machine the tests run on: the integer's bytes as they are.
  put(&value, sizeof value);
}

void log_write(char kind, std::uint64_t offset, const char* bytes, std::uint32_t length) {
  put(&kind, 1);
  put_integer(offset);
  put_integer(length);
  put(bytes, length);
}

void log_mark(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const char kind = 'M';
  put(&kind, 1);
  put_integer(static_cast<std::uint32_t>(text.size()));
  put(text.data(), text.size());
}

int image_size(off_t* size) {
  struct stat status;
  if (::fstat(image_fd, &status) != 0) return -errno;
  *size = status.st_size;
  return 0;
}

int get_attributes(const char* path, struct stat* status, fuse_file_info*) {
  std::memset(status, 0, sizeof *status);
  status->st_uid = ::getuid();
  status->st_gid = ::getgid();
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0700;
    status->st_nlink = 2;
    return 0;
  }
  status->st_nlink = 1;
  if (std::strcmp(path, kImage) == 0) {
    status->st_mode = S_IFREG | 0600;
    return image_size(&status->st_size);
  }
  if (std::strcmp(path, kControl) == 0) {
    status->st_mode = S_IFREG | 0200;
    return 0;
  }
  return -ENOENT;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  for (const char* name : {".", "..", kImage + 1, kControl + 1}) fill(buffer, name, nullptr, 0, {});
  return 0;
}

int open_file(const char* path, fuse_file_info* file) {
  if (std::strcmp(path, kImage) == 0) return 0;
  if (std::strcmp(path, kControl) == 0) {
    if ((file->flags & O_ACCMODE) != O_WRONLY) return -EACCES;
    // Past the page cache: each write() reaches us whole, as one mark.
    file->direct_io = 1;
    return 0;
  }
  return -ENOENT;
}

int read_file(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, kImage) != 0) return -EACCES;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(image_fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0) return -errno;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<int>(done);
}

int write_file(const char* path, const char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, kControl) == 0) {
    log_mark(std::string_view(buffer, size));
    return static_cast<int>(size);
  }
  if (std::strcmp(path, kImage) != 0) return -EACCES;
  off_t end = 0;
  if (const int failed = image_size(&end); failed != 0) return failed;
  // The image is a disk: it never grows.
  if (offset >= end) return -ENOSPC;
  if (static_cast<off_t>(size) > end - offset) size = static_cast<std::size_t>(end - offset);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::pwrite(image_fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (put < 0) return -errno;
    done += static_cast<std::size_t>(put);
  }
  log_write('W', static_cast<std::uint64_t>(offset), buffer, static_cast<std::uint32_t>(size));
  return static_cast<int>(size);
}

int sync_file(const char* path, int datasync, fuse_file_info*) {
  if (std::strcmp(path, kImage) != 0) return 0;
  const char kind = 'F';
  put(&kind, 1);
  put_integer(static_cast<std::uint8_t>(datasync != 0));
  return 0;
}

// Discards and zeroing from the loop driver: the range reads as zeros afterwards, as it does on the image.
int allocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info*) {
  if (std::strcmp(path, kImage) != 0) return -EACCES;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return -EOPNOTSUPP;
  if (::fallocate(image_fd, mode, offset, length) != 0) return -errno;
  const char kind = 'Z';
  put(&kind, 1);
  put_integer(static_cast<std::uint64_t>(offset));
  put_integer(static_cast<std::uint64_t>(length));
  return 0;
}

void finish(void*) {
  if (std::fclose(log_file) != 0) std::perror("cairnvault-write-log-fs: the log cannot be closed");
  log_file = nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IMAGE LOG MOUNTPOINT\n", argv[0]);
    return 2;
  }
  image_fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (image_fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  log_file = std::fopen(argv[2], "wbx");
  if (log_file == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  static std::vector<char> buffer(1 << 20);
  std::setvbuf(log_file, buffer.data(), _IOFBF, buffer.size());
  put(kLogHeader, sizeof kLogHeader - 1);

  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.open = open_file;
  operations.read = read_file;
  operations.write = write_file;
  operations.fsync = sync_file;
  operations.readdir = read_directory;
  operations.destroy = finish;
  operations.fallocate = allocate;
  // Foreground, one request at a time; no writeback cache (FUSE's default), so writes pass through in order.
  char program[] = "cairnvault-write-log-fs", foreground[] = "-f", single[] = "-s", options[] = "-o",
       name[] = "fsname=cairnvault-write-log,subtype=cairnvault";
  char* fuse_argv[] = {program, argv[3], foreground, single, options, name, nullptr};
  return fuse_main(6, fuse_argv, &operations, nullptr);
}
