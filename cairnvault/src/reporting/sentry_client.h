// Sends error reports to a Sentry-protocol endpoint from a background thread of its own, so that the thread
// that hit the error never waits for the network. Reports are posted one at a time in the order given; when
// the endpoint answers 429 the reports of the following Retry-After seconds, on the client's clock, are
// dropped, as it asks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "reporting/sentry_dsn.h"

namespace cairnvault {

class Clock;
struct CurlLibrary;

class SentryClient {
 public:
  // `curl` is the loaded library (load_curl()); `clock` keeps the endpoint's Retry-After on its steady time.
  // Both must outlive the client.
  SentryClient(SentryDsn dsn, const CurlLibrary& curl, const Clock& clock);
  // Sends what is still queued, waiting at most `kShutdownWait`.
  ~SentryClient();
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  static constexpr std::chrono::milliseconds kShutdownWait{2000};

  // Queues one envelope; never blocks on the network.
  void send(std::string envelope);

  // Waits until everything queued has been posted (or dropped), at most `timeout`; false on timeout.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);  // the background thread
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace cairnvault
