// The log file output: "{program}.%Y-%m-%d.log" inside the log directory, with the local date worked out anew
// for every record, so that the first record after midnight opens the new day's file (and closes the old
// one).
//
// Each record is written with one append-mode write, so it reaches the file whole and at once. A record that
// cannot be written is reported on standard error, beginning with the line "Error performing logging.", and
// the next record tries the file again. The sink never throws.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace cairnvault::logs {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class DatedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `clock` gives the moment of writing; tests pass their own to cross midnight.
  DatedFileSink(std::filesystem::path dir, std::string program, Clock clock = std::chrono::system_clock::now);
  ~DatedFileSink() override;

  // The file a record written at `when` goes to.
  std::filesystem::path file_for(std::chrono::system_clock::time_point when) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void close_file();

  std::filesystem::path dir_;
  std::string program_;
  Clock clock_;
  std::filesystem::path open_path_;
  int fd_ = -1;
};

}  // namespace cairnvault::logs
