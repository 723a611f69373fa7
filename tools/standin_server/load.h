// The stand-in server's load mode: N requests of one kind, C of them in flight at any time, and one report.
// The kind `mixed` sends the four others in turn (ping, storage-info, backup-size, list-backup, again), each
// reply checked against its own request's kind; it makes no sense with `same`.
//
// A new request goes out as soon as a reply comes back; replies are matched to requests by their `id`
// ("L1", "L2", ...), which are unique within a run. The clock runs from the first request written to the
// last reply read. Errors in the report: a reply with an unknown id or of the wrong variant, a reply that
// carries an Error result, and every request still unanswered when the connection ends.
//
// With `probe_every`, a Ping (ids "P1", "P2", ...) goes out at that interval while the load runs, apart
// from the load, and the report gives the longest a probe waited for its Pong (one still unanswered counts
// with its age at the end). With `same`, the first request goes out alone and its reply is the reference:
// every later reply must carry the same inner message, or it counts as `different` (an error).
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
#include <boost/asio/steady_timer.hpp>

#include "cairnshared/error.h"
#include "cairnshared/storage/packets.h"

namespace standin {

enum class LoadKind { ping, storage_info, backup_size, list_backup, mixed };

// The command-line names: "ping", "storage-info", "backup-size", "list-backup", "mixed".
std::optional<LoadKind> load_kind(std::string_view name);
std::string_view load_kind_name(LoadKind kind);

struct LoadOptions {
  std::size_t count = 0;
  std::size_t concurrency = 1;
  LoadKind kind = LoadKind::ping;
  std::string module = "m";  // the backup of backup-size and list-backup
  std::string dir = "d";
  std::string path;  // the listed directory inside the backup (list-backup)
  std::optional<std::chrono::milliseconds> probe_every;
  bool same = false;
  std::chrono::milliseconds delay{0};  // after the log-in, before the first request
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
  std::size_t different = 0;                                  // with `same`: replies unlike the first one
  std::optional<cairnshared::StorageServerPacket> reference;  // with `same`: the first reply
  std::size_t probes = 0;                                     // Pings sent beside the load
  double probe_max_ms = 0;                                    // the longest a probe waited for its Pong

  std::size_t errors() const { return failed + unknown_ids + missing + different; }
  // One JSON object (without a trailing newline), and the same for people.
  std::string json() const;
  std::string text() const;
};

class LoadRun {
 public:
  using SendFn = std::function<boost::asio::awaitable<cairnshared::Result<void>>(
      const cairnshared::ServerStoragePacket&)>;

  LoadRun(boost::asio::any_io_executor executor, LoadOptions options);

  // Waits for the options' delay, sends every request through `send` (one at a time, never two writes at
  // once) and completes once all are answered, a send fails, or `connection_ended` was called.
  boost::asio::awaitable<void> run(SendFn send);

  // A packet from the node after its log-in. Packets that are no reply (the node's own Ping without id)
  // are left alone.
  void on_reply(const cairnshared::StorageServerPacket& packet);

  // The node's connection is gone: what is still in flight is missing.
  void connection_ended();

  LoadReport report() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Sent {
    Clock::time_point at;
    LoadKind kind;  // never `mixed`
  };
  // The kind of request `number` (from 1), and the request.
  LoadKind kind_of(std::size_t number) const;
  cairnshared::ServerStoragePacket request(std::size_t number) const;
  boost::asio::awaitable<cairnshared::Result<void>> send_one(const SendFn& send,
                                                             const cairnshared::ServerStoragePacket& packet);
  boost::asio::awaitable<void> probe(SendFn send);

  LoadOptions options_;
  // One credit per reply: the sender may put one more request in flight.
  boost::asio::experimental::channel<void(boost::system::error_code)> credits_;
  std::unordered_map<std::string, Sent> in_flight_;
  std::vector<double> latencies_ms_;
  std::size_t failed_ = 0;
  std::size_t unknown_ids_ = 0;
  std::size_t sent_ = 0;
  bool ended_ = false;
  bool finished_ = false;
  // One packet written at a time: a message in this channel is the lock.
  boost::asio::experimental::channel<void(boost::system::error_code)> send_lock_;
  boost::asio::steady_timer probe_timer_;
  std::unordered_map<std::string, Clock::time_point> probes_in_flight_;
  std::size_t probes_ = 0;
  double probe_max_ms_ = 0;
  std::optional<cairnshared::StorageServerPacket> reference_;
  std::size_t different_ = 0;
  Clock::time_point first_sent_{};
  Clock::time_point last_reply_{};
};

}  // namespace standin
