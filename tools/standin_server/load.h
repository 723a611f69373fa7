// The stand-in server's load mode: N requests of one kind, C of them in flight at any time, and one report.
//
// A new request goes out as soon as a reply comes back; replies are matched to requests by their `id`
// ("L1", "L2", ...), which are unique within a run. The clock runs from the first request written to the
// last reply read. Errors in the report: a reply with an unknown id or of the wrong variant, a reply that
// carries an Error result, and every request still unanswered when the connection ends.
//
// Everything runs on the stand-in's one thread: `run` and `on_reply` are never called concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "cairnshared/error.h"
#include "cairnshared/storage/packets.h"

namespace standin {

enum class LoadKind { ping, storage_info, backup_size, list_backup };

// The command-line names: "ping", "storage-info", "backup-size", "list-backup".
std::optional<LoadKind> load_kind(std::string_view name);
std::string_view load_kind_name(LoadKind kind);

struct LoadOptions {
  std::size_t count = 0;
  std::size_t concurrency = 1;
  LoadKind kind = LoadKind::ping;
  std::string module = "m";  // the backup of backup-size and list-backup
  std::string dir = "d";
  std::string path;  // the listed directory inside the backup (list-backup)
};

struct LoadReport {
  LoadKind kind = LoadKind::ping;
  std::size_t count = 0;
  std::size_t concurrency = 0;
  std::size_t answered = 0;     // replies matched to a request
  std::size_t failed = 0;       // of those: the wrong variant or an Error result
  std::size_t unknown_ids = 0;  // replies matching no request in flight
  std::size_t missing = 0;      // requests never answered
  double seconds = 0;
  double per_second = 0;  // answered / seconds
  double p50_ms = 0;
  double p99_ms = 0;

  std::size_t errors() const { return failed + unknown_ids + missing; }
  // One JSON object (without a trailing newline), and the same for people.
  std::string json() const;
  std::string text() const;
};

class LoadRun {
 public:
  using SendFn = std::function<boost::asio::awaitable<cairnshared::Result<void>>(
      const cairnshared::ServerStoragePacket&)>;

  LoadRun(boost::asio::any_io_executor executor, LoadOptions options);

  // Sends every request through `send` (one at a time, never two writes at once) and completes once all
  // are answered, a send fails, or `connection_ended` was called.
  boost::asio::awaitable<void> run(SendFn send);

  // A packet from the node after its log-in. Packets that are no reply (the node's own Ping without id)
  // are left alone.
  void on_reply(const cairnshared::StorageServerPacket& packet);

  // The node's connection is gone: what is still in flight is missing.
  void connection_ended();

  LoadReport report() const;

 private:
  using Clock = std::chrono::steady_clock;
  cairnshared::ServerStoragePacket request(std::size_t number) const;
  void finish_one();

  LoadOptions options_;
  // One credit per reply: the sender may put one more request in flight.
  boost::asio::experimental::channel<void(boost::system::error_code)> credits_;
  std::unordered_map<std::string, Clock::time_point> in_flight_;
  std::vector<double> latencies_ms_;
  std::size_t failed_ = 0;
  std::size_t unknown_ids_ = 0;
  std::size_t sent_ = 0;
  bool ended_ = false;
  Clock::time_point first_sent_{};
  Clock::time_point last_reply_{};
};

}  // namespace standin
