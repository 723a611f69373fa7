// The log file output: "{program}.%Y-%m-%d.log" inside the log directory, with the local date worked out anew
// for every record on the wall clock it is given, so that the first record after midnight opens the new
// day's file (and closes the old one).
//
// Each record is written with one append-mode write, so it reaches the file whole and at once. A record that
// cannot be written is reported on standard error, beginning with the line "Error performing logging.", and
// the next record tries the file again. The sink never throws.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "runtime/clock.h"

namespace cairnvault::logs {

class DatedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `clock` gives the moment of writing (its wall_now()) and outlives the sink; tests pass a manual one to
  // cross midnight.
  DatedFileSink(std::filesystem::path dir, std::string program, const Clock& clock);
  ~DatedFileSink() override;

  // The file a record written at `when` goes to.
  std::filesystem::path file_for(Clock::Wall::time_point when) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void close_file();

  std::filesystem::path dir_;
  std::string program_;
  const Clock& clock_;
  std::filesystem::path open_path_;
  int fd_ = -1;
};

}  // namespace cairnvault::logs
