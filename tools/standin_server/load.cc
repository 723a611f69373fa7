/*
 * Sends a numbered series of requests through a caller's send function and turns the replies into
 * a report of latency, rate and errors. run() sends up to the concurrency window freely, then
 * takes one credit per further request; on_reply() matches a reply to its request by id, records
 * it and gives a credit back. Pings sent on a timer beside the load measure the longest wait
 * separately. The coroutines and on_reply() change the same maps without a lock here, so they must
 * not run at the same time. report() is meant for after run() has ended.
 */
#include "load.h"

#include "packet_json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace standin {

namespace asio = boost::asio;
namespace in = cairnshared::server_storage;
namespace out = cairnshared::storage_server;

namespace {

struct KindInfo {
  LoadKind kind;
  std::string_view name;
  std::size_t reply_index;  // the StorageServerInner alternative that answers it
};

// The kinds of a request, in the order `mixed` sends them; then `mixed` itself, which no reply answers.
constexpr std::array<KindInfo, 5> kKinds{{
    {LoadKind::ping, "ping", 9},
    {LoadKind::storage_info, "storage-info", 5},
    {LoadKind::backup_size, "backup-size", 7},
    {LoadKind::list_backup, "list-backup", 4},
    {LoadKind::mixed, "mixed", 0},
}};
// Leaves out `mixed`, so `mixed` must stay the last row of kKinds.
constexpr std::size_t kRequestKinds = kKinds.size() - 1;
// These checks tie the reply indexes to the variant's order: reordering it stops the build instead
// of counting good replies as failed. They repeat the numbers in kKinds rather than read them, so
// change both together.
static_assert(std::is_same_v<std::variant_alternative_t<9, cairnshared::StorageServerInner>, out::Pong>);
static_assert(
    std::is_same_v<std::variant_alternative_t<5, cairnshared::StorageServerInner>, out::StorageInfo>);
static_assert(
    std::is_same_v<std::variant_alternative_t<7, cairnshared::StorageServerInner>, out::BackupSize>);
static_assert(
    std::is_same_v<std::variant_alternative_t<4, cairnshared::StorageServerInner>, out::ListBackup>);

// Every LoadKind needs a row in kKinds, because the search result is dereferenced without a check.
const KindInfo& info(LoadKind kind) {
  return *std::find_if(kKinds.begin(), kKinds.end(), [&](const KindInfo& k) { return k.kind == kind; });
}

// True when the reply carries an Error result.
bool is_error_result(const cairnshared::StorageServerInner& inner) {
  return std::visit(
      [](const auto& reply) {
        // Chosen at compile time for each reply type: one without a `result` member can never
        // count as an error.
        if constexpr (requires { reply.result; }) {
          return std::holds_alternative<cairnshared::ResultError>(reply.result);
        } else {
          return false;
        }
      },
      inner);
}

// Nearest rank: the smallest value that at least `fraction` of the sorted values do not exceed.
double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  // Ranks count from 1, indexes from 0: of 10 values, fraction 0.99 gives ceil(9.9) = 10, so index
  // 9, and 0.50 gives index 4. The clamp keeps a rank of 0 from wrapping below the first element.
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

std::optional<LoadKind> load_kind(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

std::string_view load_kind_name(LoadKind kind) {
  return info(kind).name;
}

// The reference reply is the last member and brings its own leading comma, so the object stays
// well formed when there is none.
std::string LoadReport::json() const {
  return fmt::format(
      R"({{"event":"load","kind":"{}","count":{},"concurrency":{},"answered":{},"errors":{},"failed":{},)"
      R"("unknown_ids":{},"missing":{},"seconds":{:.6f},"per_second":{:.1f},"p50_ms":{:.4f},"p99_ms":{:.4f},)"
      R"("different":{},"probes":{},"probe_max_ms":{:.3f}{}}})",
      load_kind_name(kind), count, concurrency, answered, errors(), failed, unknown_ids, missing, seconds,
      per_second, p50_ms, p99_ms, different, probes, probe_max_ms,
      reference ? fmt::format(R"(,"reference":{{{}}})", packet_json_members(*reference)) : "");
}

std::string LoadReport::text() const {
  return fmt::format(
      "load {}: {} requests, {} in flight: {} answered in {:.3f} s, {:.0f} requests/s, p50 {:.3f} ms, p99 "
      "{:.3f} ms; errors {} (failed {}, unknown ids {}, missing {}, different {}); {} probes, longest {:.3f} "
      "ms",
      load_kind_name(kind), count, concurrency, answered, seconds, per_second, p50_ms, p99_ms, errors(),
      failed, unknown_ids, missing, different, probes, probe_max_ms);
}

LoadRun::LoadRun(asio::any_io_executor executor, LoadOptions options)
    : options_(std::move(options)),
      credits_(executor, std::max<std::size_t>(options_.concurrency, 1)),
      send_lock_(executor, 1),
      probe_timer_(executor) {
  latencies_ms_.reserve(options_.count);
}

// Numbers start at 1. Under `mixed`, request 1 is a ping, request 4 a list-backup, and request 5 a
// ping again.
LoadKind LoadRun::kind_of(std::size_t number) const {
  return options_.kind == LoadKind::mixed ? kKinds[(number - 1) % kRequestKinds].kind : options_.kind;
}

cairnshared::ServerStoragePacket LoadRun::request(std::size_t number) const {
  cairnshared::ServerStorageInner inner;
  const cairnshared::RsyncAccess access{options_.module, options_.dir};
  switch (kind_of(number)) {
    case LoadKind::ping:
      inner = in::Ping{};
      break;
    case LoadKind::storage_info:
      inner = in::StorageInfo{};
      break;
    case LoadKind::backup_size:
      inner = in::BackupSize{access, false};
      break;
    case LoadKind::list_backup:
    case LoadKind::mixed:  // never a request's own kind
      inner = in::ListBackup{access, options_.path};
      break;
  }
  // The "L" keeps these ids apart from the probes' "P" ids; on_reply() tells the two apart by id
  // alone.
  return {fmt::format("L{}", number), std::move(inner)};
}

asio::awaitable<cairnshared::Result<void>> LoadRun::send_one(const SendFn& send,
                                                             const cairnshared::ServerStoragePacket& packet) {
  // The one-slot channel serves as a lock: filling the slot takes it, and a second sender waits
  // here until the slot is emptied below. Load requests and probes therefore never overlap in
  // `send`.
  co_await send_lock_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  auto sent = co_await send(packet);
  send_lock_.try_receive([](boost::system::error_code) {});
  co_return sent;
}

asio::awaitable<void> LoadRun::probe(SendFn send) {
  for (std::size_t number = 1; !finished_; ++number) {
    probe_timer_.expires_after(*options_.probe_every);
    co_await probe_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // run() cancels the timer when it finishes, which ends the wait early, so the flag is checked
    // again before another ping goes out. This coroutine is detached, so the LoadRun must outlive
    // its last step.
    if (finished_) break;
    const cairnshared::ServerStoragePacket ping{fmt::format("P{}", number), in::Ping{}};
    probes_in_flight_.emplace(*ping.id, Clock::now());
    ++probes_;
    if (auto sent = co_await send_one(send, ping); !sent) break;
  }
}

asio::awaitable<void> LoadRun::run(SendFn send) {
  const std::size_t window = std::max<std::size_t>(options_.concurrency, 1);
  // The delay borrows the probes' timer, so it has to be over before probe() starts. It is not
  // part of the measured time.
  if (options_.delay.count() > 0) {
    probe_timer_.expires_after(options_.delay);
    co_await probe_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (options_.probe_every) asio::co_spawn(credits_.get_executor(), probe(send), asio::detached);
  first_sent_ = Clock::now();
  for (std::size_t number = 1; number <= options_.count && !ended_; ++number) {
    // With `same`, the second request waits for the first reply, the reference.
    if (number > window || (options_.same && number == 2)) {
      auto [ec] = co_await credits_.async_receive(asio::as_tuple(asio::use_awaitable));
      // Closing the channel leaves credits already stored in it receivable, so a receive without
      // an error does not prove that the connection is still up.
      if (ec || ended_) break;
      // Puts the credit back, since request 2 is within the window and only waited for the
      // reference. With a window of 4, requests 3 and 4 then go freely and request 5 takes this
      // credit, leaving four in flight.
      if (options_.same && number == 2 && window > 1) credits_.try_send(boost::system::error_code{});
    }
    const auto packet = request(number);
    // Entered before the send, so that a reply arriving before the send resumes is still
    // recognised. The latency thus includes any wait for the send lock.
    in_flight_.emplace(*packet.id, Sent{Clock::now(), kind_of(number)});
    ++sent_;
    if (auto sent = co_await send_one(send, packet); !sent) {
      ended_ = true;
      break;
    }
  }
  // Credits left over from the sending loop only cause another look at in_flight_. The last reply
  // removes its entry before giving its credit, so this wait ends.
  while (!in_flight_.empty() && !ended_) {
    auto [ec] = co_await credits_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  finished_ = true;
  probe_timer_.cancel();
}

void LoadRun::on_reply(const cairnshared::StorageServerPacket& packet) {
  if (!packet.id && std::holds_alternative<out::Ping>(packet.inner)) return;  // the node's own ping
  if (auto probe = packet.id ? probes_in_flight_.find(*packet.id) : probes_in_flight_.end();
      probe != probes_in_flight_.end()) {
    const double waited = std::chrono::duration<double, std::milli>(Clock::now() - probe->second).count();
    probe_max_ms_ = std::max(probe_max_ms_, waited);
    probes_in_flight_.erase(probe);
    return;
  }
  auto found = packet.id ? in_flight_.find(*packet.id) : in_flight_.end();
  // A second reply to the same request lands here too, as the first removed the entry. It gives no
  // credit, which would otherwise widen the window.
  if (found == in_flight_.end()) {
    ++unknown_ids_;
    return;
  }
  last_reply_ = Clock::now();
  latencies_ms_.push_back(std::chrono::duration<double, std::milli>(last_reply_ - found->second.at).count());
  const LoadKind kind = found->second.kind;
  in_flight_.erase(found);
  // A failed reply still counts as answered, and its latency is kept.
  if (packet.inner.index() != info(kind).reply_index || is_error_result(packet.inner)) ++failed_;
  if (options_.same) {
    if (!reference_) {
      reference_ = packet;
    } else if (packet.inner != reference_->inner) {
      // Only the contents are compared, since the ids differ from request to request.
      ++different_;
    }
  }
  credits_.try_send(boost::system::error_code{});
}

// The flag is set before the close, which wakes a run() waiting for a credit. A run() still in its
// initial delay waits that out and then sends no load requests.
void LoadRun::connection_ended() {
  ended_ = true;
  credits_.close();
}

LoadReport LoadRun::report() const {
  LoadReport report;
  report.kind = options_.kind;
  report.count = options_.count;
  report.concurrency = options_.concurrency;
  report.answered = latencies_ms_.size();
  report.failed = failed_;
  report.unknown_ids = unknown_ids_;
  // Cannot go below zero, as each request is answered at most once. Requests never sent count as
  // missing too.
  report.missing = options_.count - report.answered;
  report.different = different_;
  report.reference = reference_;
  report.probes = probes_;
  report.probe_max_ms = probe_max_ms_;
  // A probe still unanswered counts with its wait so far: one sent 3 s ago raises a maximum of 20
  // ms to 3000 ms.
  for (const auto& [id, sent] : probes_in_flight_) {
    report.probe_max_ms =
        std::max(report.probe_max_ms, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  if (report.answered > 0) {
    // Runs from the first request to the last matched reply, so time spent waiting for missing
    // replies does not lower the rate.
    report.seconds = std::chrono::duration<double>(last_reply_ - first_sent_).count();
    if (report.seconds > 0) report.per_second = static_cast<double>(report.answered) / report.seconds;
    auto sorted = latencies_ms_;
    std::sort(sorted.begin(), sorted.end());
    report.p50_ms = percentile(sorted, 0.50);
    report.p99_ms = percentile(sorted, 0.99);
  }
  return report;
}

}  // namespace standin
