// The daemon's log targets and the process-wide log outputs.
//
// Every record of every target goes through one shared set of outputs. Until `setup` runs (unit tests) that
// is standard output alone; after it, the day's log file first and then standard output, each record written
// whole and flushed at once. Lines read "[%Y-%m-%d][%H:%M:%S][target][LEVEL] message" (log_format.h); when
// standard output is the journal (journal_stream.h), its lines start with the record's syslog priority.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "cairnshared/error.h"
#include "runtime/clock.h"

namespace cairnvault::logs {

spdlog::logger& main();     // target "cairnvault": start-up, dispatcher tasks, removal worker
spdlog::logger& network();  // target "cairnvault::network": the network task
spdlog::logger& utils();    // target "cairnvault::utils": the storage queries

struct Settings {
  std::filesystem::path dir;  // the log directory; it must exist already (see ensure_directory)
  std::string program;        // the files are "{program}.%Y-%m-%d.log"
  bool debug = false;         // level filter DEBUG instead of INFO, for every target and component alike
  // The day's date, on its wall clock (the daemon's real_clock()); outlives the process's logging. No
  // default: whoever sets logging up names it.
  const Clock* clock;
};

// Installs the outputs and the level filter, once per process. A second call changes nothing and fails with
// "a process-wide logger is already installed".
cairnshared::Result<void> setup(const Settings& settings);

// Makes sure the log directory exists: when the path cannot be queried, creates it with its missing parents
// (mode 0777 less the umask). When the path exists, whatever it names, nothing is checked or created.
// The error is the system's, rendered "{message} (os error {n})".
cairnshared::Result<void> ensure_directory(const std::filesystem::path& dir);

// For tests in any area that want to see records in-process: `sink` receives every record that passes the
// level filter, formatted like the other outputs, until it is removed.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace cairnvault::logs
