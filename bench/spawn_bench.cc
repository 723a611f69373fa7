// What starting a child costs the daemon, by the daemon's size: the time a worker waits in spawn_child until
// `true` runs, and the longest pause meanwhile of another thread that keeps writing to the daemon's memory
// (as the network thread and the other workers do). Sizes are the memory the process has written
// (resident), as a large daemon or a sanitizer's build has.
//   build/bin/spawn_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/spawn_child.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes one byte of each page of `memory` in turn, for ever, and keeps the longest gap between two writes.
class Writer {
 public:
  explicit Writer(std::vector<char>& memory) : memory_(memory), thread_([this] { run(); }) {}
  ~Writer() {
    stop_ = true;
    thread_.join();
  }
  double take_longest_ms() { return longest_ns_.exchange(0) / 1e6; }

 private:
  void run() {
    auto last = Clock::now();
    for (std::size_t page = 0; !stop_; page = (page + 4096) % memory_.size()) {
      memory_[page] = static_cast<char>(memory_[page] + 1);
      const auto now = Clock::now();
      const long gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
      if (gap > longest_ns_) longest_ns_ = gap;
      last = now;
    }
  }
  std::vector<char>& memory_;
  std::atomic<bool> stop_{false};
  std::atomic<long> longest_ns_{0};
  std::thread thread_;
};

void BM_SpawnTrue(benchmark::State& state) {
  std::vector<char> resident(static_cast<std::size_t>(state.range(0)) << 20, 1);
  Writer writer(resident);
  writer.take_longest_ms();
  for (auto _ : state) {
    auto pid = cairnvault::spawn_child("true", {}, STDERR_FILENO, -1, cairnvault::ChildPriority::usual);
    if (!pid) {
      state.SkipWithError(pid.error().text.c_str());
      return;
    }
    state.PauseTiming();
    ::waitpid(*pid, nullptr, 0);
    state.ResumeTiming();
  }
  state.counters["writer_longest_pause_ms"] = writer.take_longest_ms();
}
BENCHMARK(BM_SpawnTrue)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
