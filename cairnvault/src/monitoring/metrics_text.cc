/*
 * Turns one metrics snapshot into the Prometheus text format, without reading any other live
 * state. metrics_text creates an Exposition and passes it through the connection, request, removal
 * and file-system sections, which append to the same string in a fixed order. The format wants a
 * family's samples together beneath its HELP and TYPE lines, so each section finishes one family
 * before it opens the next, even where that means looping over the same data again. Values that
 * are not known are mostly left out rather than written as 0.
 */
#include "monitoring/metrics_text.h"

#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cairnshared/transport/packet_layout.h"
#include "version.h"

namespace cairnvault {
namespace {

using metrics::End;
using metrics::Stage;

struct Kind {
  std::string_view name;
  bool answered;  // the server's log-in answer and its Pong get no reply
};

// Builds the table at compile time, one entry for each index, in the order of the variant's
// alternatives. The position in the table is also the index into Snapshot::requests, so the counts
// must be kept by the same variant index. Asking for more kinds than the variant has alternatives
// does not compile.
template <std::size_t... I>
constexpr std::array<Kind, sizeof...(I)> kinds_of(std::index_sequence<I...>) {
  namespace in = cairnshared::server_storage;
  return {
      Kind{cairnshared::Layout<std::variant_alternative_t<I, cairnshared::ServerStorageInner>>::name,
           !std::is_same_v<std::variant_alternative_t<I, cairnshared::ServerStorageInner>, in::Auth> &&
               !std::is_same_v<std::variant_alternative_t<I, cairnshared::ServerStorageInner>, in::Pong>}...};
}
constexpr auto kKinds = kinds_of(std::make_index_sequence<metrics::kKinds>());

// Read by position beside Snapshot::ends, so the order must be that of the counters there. A name
// too many does not compile, but one too few leaves an empty string, which would appear as
// reason="".
constexpr std::array<std::string_view, metrics::kEnds> kEndNames = {"address", "tcp",        "tls",   "write",
                                                                    "refused", "read_error", "closed"};

// People see three states: everything before the TLS connection is up is "connecting".
std::string_view state_name(Stage stage) {
  switch (stage) {
    case Stage::logging_in:
      return "logging_in";
    case Stage::logged_in:
      return "logged_in";
    // A stage added later also reads "connecting" unless it gets a case of its own.
    default:
      return "connecting";
  }
}

double epoch_seconds(Clock::Wall::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// A moment as a sample's value: seconds since the Unix epoch.
std::string timestamp(Clock::Wall::time_point at) {
  // Fixed notation with three decimals keeps milliseconds and never gives an exponent:
  // 1709802301.25 becomes "1709802301.250".
  return fmt::format("{:.3f}", epoch_seconds(at));
}

// Collects the text. It does not check the order of calls: the caller announces a family once,
// then adds all its samples before the next family.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    // The help text goes in unescaped, so it must hold no line break or backslash.
    fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // The labels come ready made, as name="value" pairs joined by commas, with their values already
  // escaped.
  template <class Value>
  void sample(std::string_view name, std::string_view labels, Value value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(text_), "{} {}\n", name, value);
    } else {
      // Doubled braces stand for literal ones: the name x, the labels le="1" and the value 5 give
      // x{le="1"} 5.
      fmt::format_to(std::back_inserter(text_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  template <class Value>
  void single(std::string_view name, std::string_view type, std::string_view help, Value value) {
    family(name, type, help);
    sample(name, "", value);
  }
  // A moment that may not have come yet is left out until it has, rather than written as 0, which
  // `time() - x` would show as 57 years.
  void moment(std::string_view name, std::string_view help,
              const std::optional<Clock::Wall::time_point>& at) {
    if (at) single(name, "gauge", help, timestamp(*at));
  }
  // Moves the text out, so it is called once, after the last sample.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

void connection(Exposition& out, const metrics::Snapshot& s) {
  out.family("cairnvault_connection_state", "gauge",
             "The connection to the backup server: 1 for the state it is in (connecting covers the pauses "
             "between attempts); all 0 once the daemon has stopped.");
  // All three states are written every time, so a state that has been left drops to 0 instead of
  // keeping an old 1. While the node logs in, the values are 0, 1, 0.
  for (const std::string_view name : {"connecting", "logging_in", "logged_in"}) {
    out.sample("cairnvault_connection_state", fmt::format("state=\"{}\"", name),
               !s.stopped && state_name(s.stage) == name ? 1 : 0);
  }
  out.moment(
      "cairnvault_last_login_timestamp_seconds",
      "When the server last accepted the node's log-in, in seconds since the Unix epoch; absent before "
      "the first.",
      s.last_login);
  out.moment("cairnvault_last_server_message_timestamp_seconds",
             "When the last packet from the backup server arrived (a Pong, the log-in answer, a request), in "
             "seconds since the Unix epoch; absent before the first.",
             s.last_server_message);
  out.single("cairnvault_connection_attempts_total", "counter", "Connection attempts started.", s.attempts);
  out.family("cairnvault_connection_failures_total", "counter",
             "Connection attempts, or the connections they made, that failed, by reason (closed: the server "
             "closed the connection before it accepted the log-in); the node dials again 10 s later.");
  for (std::size_t i = 0; i < kEndNames.size(); ++i) {
    out.sample("cairnvault_connection_failures_total", fmt::format("reason=\"{}\"", kEndNames[i]), s.ends[i]);
  }
  out.single(
      "cairnvault_connection_closes_total", "counter",
      "Connections the server closed after it had accepted the log-in: an ordinary end, not a failure; "
      "the node dials again 10 s later.",
      s.closes);
}

void requests(Exposition& out, const metrics::Snapshot& s) {
  out.family("cairnvault_requests_total", "counter", "Requests answered, by kind and outcome.");
  for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
    // Kinds that get no reply are skipped here and in the histogram below, since their series
    // would count nothing.
    if (!kKinds[kind].answered) continue;
    const auto& counts = s.requests[kind];
    out.sample("cairnvault_requests_total", fmt::format("kind=\"{}\",outcome=\"success\"", kKinds[kind].name),
               counts.success);
    out.sample("cairnvault_requests_total", fmt::format("kind=\"{}\",outcome=\"error\"", kKinds[kind].name),
               counts.error);
  }
  constexpr std::string_view latency = "cairnvault_request_duration_seconds";
  out.family(latency, "histogram",
             "Time from a request's arrival to its reply being handed to the connection, by kind.");
  // A second pass over the kinds, because histogram samples may not be mixed with those of the
  // counter family above.
  for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
    if (!kKinds[kind].answered) continue;
    const auto& counts = s.requests[kind];
    // The snapshot counts each request in one bucket, while the format wants each bucket to
    // include all the smaller ones. Counts of 3, 2, 0 and 1 are written as 3, 5, 5 and 6. The sum
    // starts afresh for each kind.
    std::uint64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket < counts.buckets.size(); ++bucket) {
      cumulative += counts.buckets[bucket];
      // The bucket past the last bound takes everything slower and is labelled +Inf. There must be
      // exactly one more bucket than there are bounds: with more, several samples would carry the
      // same +Inf label.
      const std::string bound = bucket < metrics::kLatencyBounds.size()
                                    ? fmt::format("{}", metrics::kLatencyBounds[bucket])
                                    : std::string("+Inf");
      out.sample(fmt::format("{}_bucket", latency),
                 fmt::format("kind=\"{}\",le=\"{}\"", kKinds[kind].name, bound), cumulative);
    }
    const std::string labels = fmt::format("kind=\"{}\"", kKinds[kind].name);
    out.sample(fmt::format("{}_sum", latency), labels, counts.seconds);
    // After the loop the running sum covers every bucket, so _count equals the +Inf bucket, as a
    // histogram requires.
    out.sample(fmt::format("{}_count", latency), labels, cumulative);
  }
}

void removals(Exposition& out, const metrics::Snapshot& s) {
  out.single("cairnvault_removals_queued_total", "counter", "Backup removals accepted into the queue.",
             s.removals_queued);
  out.single("cairnvault_removals_done_total", "counter", "Backup directory trees removed.", s.removals_done);
  out.single("cairnvault_removals_failed_total", "counter",
             "Removals of a backup that failed (its tree, or opening it); the backup stays queued and is "
             "tried again.",
             s.removals_failed);
  // Left out while the length is not known, since a 0 would read as an empty queue.
  if (s.queue_length) {
    out.single("cairnvault_removal_queue_length", "gauge", "Backups waiting in the removal queue.",
               *s.queue_length);
  }
  out.single("cairnvault_removals_failing", "gauge",
             "Queued backups whose last removal attempt failed; each is tried again after a pause that "
             "doubles up to an hour, while the others go on.",
             s.removals_failing);
  out.single("cairnvault_removed_bytes_total", "counter",
             "Bytes freed by removing backups: the sizes of the files whose last hard link went.",
             s.bytes_removed);
  out.single("cairnvault_queue_database_damaged", "gauge",
             "1 while the last integrity check of the removal queue's database found it damaged, else 0.",
             s.queue_database_damaged ? 1 : 0);
  out.single("cairnvault_removals_held", "gauge",
             "1 while an operator holds the removals (cairnvault queue hold): nothing is freed, else 0.",
             s.removals_held ? 1 : 0);
  out.single("cairnvault_removal_area_bytes", "gauge",
             "Measured bytes of the removed backups waiting for their space to be freed (each is measured "
             "within moments of its removal; one freed first is never measured).",
             static_cast<double>(s.removal_area_bytes));
  out.single("cairnvault_backup_area_available", "gauge",
             "1 while backup_dir is there and is the file system it was, else 0 (a disk not mounted).",
             s.backup_area_available ? 1 : 0);
  // Without a value the whole family is absent, header included; a 0 would look like a removal
  // waiting since 1970.
  if (s.oldest_queued) {
    out.single("cairnvault_removal_queue_oldest_timestamp_seconds", "gauge",
               "When the oldest removal still queued was accepted, in seconds since the Unix epoch.",
               *s.oldest_queued);
  }
  out.moment("cairnvault_last_removal_timestamp_seconds",
             "When a backup tree was last removed, in seconds since the Unix epoch; absent before the first "
             "since the start.",
             s.last_removal);
}

// A module's name as a label value, escaped as the text format wants it.
std::string label_value(std::string_view text) {
  // A backslash or a quote gets a backslash before it, and a line break becomes a backslash and an
  // n, so a"b is written a\"b. Unescaped, a quote would end the label value early and a line break
  // would cut the sample in two.
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return escaped;
}

void file_systems(Exposition& out, const metrics::Snapshot& s) {
  struct Family {
    std::string_view name;
    std::string_view help;
    // A pointer to the member that holds the family's value, so that one loop can write all three
    // families.
    std::uint64_t metrics::FileSystemFigures::*value;
  };
  const Family families[] = {
      {"cairnvault_filesystem_size_bytes", "Size of a file system that holds backups, as statvfs tells it.",
       &metrics::FileSystemFigures::size_bytes},
      {"cairnvault_filesystem_used_bytes", "Bytes used on a file system that holds backups.",
       &metrics::FileSystemFigures::used_bytes},
      {"cairnvault_filesystem_avail_bytes",
       "Bytes still free on a file system that holds backups, to writers without root's reserve (df's "
       "Avail).",
       &metrics::FileSystemFigures::available_bytes},
  };
  auto labels = [](const metrics::FileSystemFigures& figures) {
    // An empty module name marks the entry for backup_dir itself, which BackupAreaWatch::check
    // puts first in the list.
    if (figures.module.empty()) return std::string("carries=\"backup_dir\"");
    return fmt::format("carries=\"module\",module=\"{}\"", label_value(figures.module));
  };
  out.family(
      "cairnvault_filesystem_available", "gauge",
      "1 while a file system that holds backups (backup_dir's, or a module's of its own: carries, module) "
      "is mounted and is the one it was, else 0; its figures are left out meanwhile.");
  // Every entry gets this sample, available or not, so a disk that has gone shows as 0 here while
  // its sizes disappear below.
  for (const auto& figures : s.file_systems) {
    out.sample("cairnvault_filesystem_available", labels(figures), figures.available ? 1 : 0);
  }
  // Families outside, file systems inside: the other way round would scatter each family's
  // samples.
  for (const Family& family : families) {
    out.family(family.name, "gauge", family.help);
    for (const auto& figures : s.file_systems) {
      // Figures of an unavailable file system were not measured, and zeros would look like a full
      // disk.
      if (figures.available) out.sample(family.name, labels(figures), figures.*family.value);
    }
  }
}

}  // namespace

// The caller gives the time of writing, so the same snapshot and time give the same text. A
// stopped snapshot changes two things: cairnvault_up becomes 0 and every connection state reads 0,
// while the other values stay as they were.
std::string metrics_text(const metrics::Snapshot& snapshot, Clock::Wall::time_point written) {
  Exposition out;
  out.family("cairnvault_build_info", "gauge", "Always 1; the version of the running daemon is its label.");
  out.sample("cairnvault_build_info", fmt::format("version=\"{}\"", kVersion), 1);
  out.single("cairnvault_up", "gauge",
             "1 while the daemon runs; 0 in the file a clean stop writes last. A file that is no longer "
             "rewritten (see cairnvault_metrics_written_timestamp_seconds) belongs to a daemon that died.",
             snapshot.stopped ? 0 : 1);
  out.single("cairnvault_metrics_written_timestamp_seconds", "gauge",
             "When this file was written, in seconds since the Unix epoch.", timestamp(written));
  out.single("cairnvault_start_time_seconds", "gauge",
             "When the daemon started, in seconds since the Unix epoch.", timestamp(snapshot.started));
  // Each section writes families of its own; a name used in two of them would give the file a
  // second HELP and TYPE for it, which the format does not allow.
  connection(out, snapshot);
  requests(out, snapshot);
  removals(out, snapshot);
  file_systems(out, snapshot);
  out.single("cairnvault_error_reports_sent_total", "counter",
             "Internal-error reports the error-reporting endpoint accepted.", snapshot.error_reports_sent);
  return out.take();
}

}  // namespace cairnvault
