// How fast log records reach the dated file: the sink works out the date and writes each record at once,
// so this is the cost of one record on the daemon's hot paths (the network task's per-packet DEBUG line).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include <spdlog/logger.h>

#include "logging/dated_file_sink.h"
#include "logging/log_format.h"

namespace {

void BM_DatedFileRecord(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "cv-log-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    auto sink = std::make_shared<cairnvault::logs::DatedFileSink>(dir, "bench", cairnvault::real_clock());
    spdlog::logger logger("cairnvault::network", sink);
    logger.set_formatter(cairnvault::logs::line_formatter());
    for (auto _ : state)
      logger.info("Got packet ServerStoragePacket {{ id: Some(\"{}\"), inner: Ping }}", 42);
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DatedFileRecord);

}  // namespace

BENCHMARK_MAIN();
