// What the daemon counts about itself, process-wide: the state of the connection to the backup server, the
// requests answered, the backup removals and the error reports. Each subsystem reports with one call where
// the thing happens; the service notifier (the STATUS= line for systemd) and the metrics file read
// snapshots. Every call takes one short lock and may come from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cairnshared/storage/packets.h"
#include "runtime/clock.h"

namespace cairnvault::metrics {

// Where the network task is: the steps of a connection attempt, then the pause before the next one.
enum class Stage { resolving, connecting, handshaking, logging_in, logged_in, waiting };

// Why an attempt, or the connection it made, failed: the step that failed (address lookup or TLS settings,
// TCP, TLS, a write), the server refusing the log-in, a failed read, or the server closing the connection
// before it accepted the log-in. A close after the log-in was accepted is no failure: it counts as a close.
enum class End { address, tcp, tls, write, refused, read_error, closed };
inline constexpr std::size_t kEnds = 7;

// Request kinds are the server's message kinds, numbered as in ServerStorageInner.
inline constexpr std::size_t kKinds = std::variant_size_v<cairnshared::ServerStorageInner>;

// Upper bounds, in seconds, of the request latency buckets; a last bucket takes everything above.
inline constexpr std::array<double, 10> kLatencyBounds = {0.001, 0.005, 0.025, 0.1, 0.5,
                                                          2.5,   10,    60,    300, 1800};

struct RequestCounts {
  std::uint64_t success = 0;
  std::uint64_t error = 0;
  std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};  // per bucket, not cumulative
  double seconds = 0;                                              // the latencies added up
};

// One file system that holds backups (backup_dir's, or a module's of its own), as the backup area's watch
// last read it.
struct FileSystemFigures {
  std::string module;  // empty: backup_dir's
  bool available = false;
  std::uint64_t size_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t available_bytes = 0;  // to unprivileged writers, as df shows it
  bool operator==(const FileSystemFigures&) const = default;
};

struct Snapshot {
  Clock::Wall::time_point started;  // when the process started
  Stage stage = Stage::resolving;
  std::optional<Clock::Wall::time_point> last_login;  // the last log-in the server accepted
  std::string last_error;                             // why the last attempt or connection ended
  std::uint64_t attempts = 0;
  std::array<std::uint64_t, kEnds> ends{};
  std::array<RequestCounts, kKinds> requests{};
  std::uint64_t removals_queued = 0;
  std::uint64_t removals_done = 0;
  std::uint64_t removals_failed = 0;
  std::optional<std::int64_t> queue_length;  // unknown until the removal worker has read the queue
  std::uint64_t removals_failing = 0;        // queued backups whose last removal attempt failed
  std::uint64_t bytes_removed = 0;
  bool queue_database_damaged = false;  // the last integrity check of the queue database found damage
  bool backup_area_available = true;    // backup_dir is there and is the file system it was
  bool removals_held = false;           // an operator holds the removals
  std::int64_t removal_area_bytes = 0;  // measured bytes of the backups waiting in the removal area
  std::uint64_t error_reports_sent = 0;
  std::optional<Clock::Wall::time_point> last_server_message;  // the last packet read from the server
  std::uint64_t closes = 0;  // connections the server closed after it had accepted the log-in
  // When the oldest queued removal was accepted (its created_at: seconds since the Unix epoch), as the
  // removal worker last read it; unknown until then, and while the queue is empty.
  std::optional<std::int64_t> oldest_queued;
  std::optional<Clock::Wall::time_point> last_removal;  // the last backup tree removed
  std::vector<FileSystemFigures> file_systems;
  bool stopped = false;  // every task has stopped: the process is ending
};

Snapshot snapshot();

// Start-up, first of all: when the process started, on the daemon's clock.
void process_started(Clock::Wall::time_point at);

// The network task. An attempt starts in `resolving` and is counted; `stage` follows its steps up to the
// log-in, and `logged_in` says when the server accepted it.
void attempt_started();
void stage(Stage stage);
void logged_in(Clock::Wall::time_point at);
// After every attempt, once: why it ended, and the text that says so. A close (End::closed) counts as a
// close once the log-in had been accepted and as a failure before; any other reason as a failure.
void attempt_ended(End reason, std::string text);
// Instead, after an attempt that failed before its connection ran: a failure at the step it had reached.
void attempt_failed(std::string text);
// The connection, for every packet it reads from the server, with the moment it read it.
void server_message(Clock::Wall::time_point at);

// The dispatcher, when a reply is handed on: `kind` is the request's index in ServerStorageInner.
void request_answered(std::size_t kind, bool success, Clock::Steady::duration took);

// The removal queue and its worker. A removal queued adds one to the queue's length once the worker has
// read it.
void removal_queued();
void removal_done(Clock::Wall::time_point at);
void removal_failed();
void queue_length(std::int64_t rows);
void removals_failing(std::uint64_t rows);
void bytes_removed(std::uint64_t bytes);
// The removal worker, beside the queue's length: the created_at of the oldest queued row, nullopt for an
// empty queue.
void oldest_queued(std::optional<std::int64_t> created_at);
// The queue database's integrity watch, after a check that changed what it knows.
void queue_database_damaged(bool damaged);

// The removal worker: the operator's hold, and the measured bytes waiting in the removal area.
void removals_held(bool held);
void removal_area_bytes(std::int64_t bytes);

// The backup area's watch, when backup_dir goes (a disk not mounted) or comes back; and every guarded file
// system's figures at each of its checks, backup_dir's first.
void backup_area_available(bool available);
void file_systems(std::vector<FileSystemFigures> figures);

// The error-reporting client, for every report the endpoint accepted.
void error_report_sent();

// The end of the process, once every task has stopped: the metrics written afterwards say so.
void stopped();

}  // namespace cairnvault::metrics
