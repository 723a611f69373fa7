// Collects what the daemon's loggers write while it is alive, as "{target}|{level}|{message}" lines.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// Every given logger shares the one sink for the lifetime of this object, so the raw pointers must
// stay valid until the destructor has taken it out again. The ring holds 256 records; once it is
// full, a new one pushes out the oldest.
class LogCapture {
 public:
  explicit LogCapture(std::vector<spdlog::logger*> loggers) : loggers_(std::move(loggers)) {
    sink_->set_pattern("%n|%l|%v");
    for (auto* logger : loggers_) logger->sinks().push_back(sink_);
  }
  ~LogCapture() {
    for (auto* logger : loggers_) std::erase(logger->sinks(), sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> lines = sink_->last_formatted();
    // The sink's pattern formatter ends each record with a line ending, stripped here so that
    // tests can compare bare text.
    for (auto& line : lines) {
      while (line.ends_with('\n') || line.ends_with('\r')) line.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  std::vector<spdlog::logger*> loggers_;
};
