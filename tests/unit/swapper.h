// A backup client at its worst, for tests: a thread that exchanges two names (a directory and a link, say)
// as fast as it can, until it is dropped.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

class Swapper {
 public:
  Swapper(const std::filesystem::path& one, const std::filesystem::path& other)
      : thread_([this, one = one.native(), other = other.native()] {
          while (!stop_) {
            if (::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
          }
        }) {}
  ~Swapper() { stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  // Stops the thread and gives the number of exchanges it made.
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};
