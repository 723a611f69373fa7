// Internal errors: the line on stderr, the report sent to a loopback endpoint, and a throwing task that
// leaves the others running.
#include "reporting/error_reports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <boost/json.hpp>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/tasks.h"
#include "unit/manual_clock.h"
#include "unit/reporting/http_listener.h"
#include "version.h"

namespace cairnvault {
namespace {

TEST(ErrorReports, SetupRejectsAnUnparsableDsnAndAcceptsNone) {
  auto bad = error_reports::setup("https://no-key.example/1", real_clock());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid value for DSN");
  EXPECT_TRUE(error_reports::setup("", real_clock()));
  testing::internal::CaptureStderr();
  error_reports::internal_error("nobody listens");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread 'main' internal error: nobody listens\n");
}

TEST(ErrorReports, TaskThatThrowsIsReportedAndTheOthersGoOn) {
  HttpListener listener;
  // Outlives the process's reporting, as the daemon's clock does.
  static const ManualClock clock;
  ASSERT_TRUE(error_reports::setup(fmt::format("http://public@127.0.0.1:{}/sub/42", listener.port()), clock));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "test-worker");
    io.run();
  });
  std::atomic<int> after{0};
  testing::internal::CaptureStderr();
  spawn(io, []() -> awaitable<void> {
    throw std::runtime_error("boom \"quoted\"\n");
    co_return;
  });
  for (int i = 0; i < 3; ++i) {
    spawn(io, [&]() -> awaitable<void> {
      after++;
      co_return;
    });
  }
  work.reset();
  worker.join();
  error_reports::shutdown();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(after.load(), 3);
  EXPECT_EQ(err, "thread 'test-worker' internal error: boom \"quoted\"\n\n");
  const auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& request = requests[0];
  EXPECT_TRUE(request.head.starts_with("POST /sub/api/42/envelope/ HTTP/1.1\r\n")) << request.head;
  EXPECT_NE(request.head.find(
                fmt::format("\r\nX-Sentry-Auth: Sentry sentry_version=7, sentry_client=cairnvault/{}, "
                            "sentry_key=public\r\n",
                            kVersion)),
            std::string::npos)
      << request.head;
  EXPECT_NE(request.head.find("\r\nContent-Type: application/x-sentry-envelope\r\n"), std::string::npos);

  // The envelope: header line, item header line, the event.
  const auto first = request.body.find('\n'), second = request.body.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << request.body;
  const auto header = boost::json::parse(request.body.substr(0, first)).as_object();
  const auto item = boost::json::parse(request.body.substr(first + 1, second - first - 1)).as_object();
  const std::string payload = request.body.substr(second + 1, item.at("length").to_number<std::size_t>());
  const auto event = boost::json::parse(payload).as_object();
  EXPECT_EQ(item.at("type"), "event");
  EXPECT_EQ(header.at("event_id"), event.at("event_id"));
  const std::string id(event.at("event_id").as_string());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(event.at("platform"), "native");
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("message").at("formatted"), "boom \"quoted\"\n");
  EXPECT_EQ(event.at("release").as_string(), fmt::format("cairnvault@{}", kVersion));
  EXPECT_EQ(event.at("timestamp"), "2026-12-14T11:00:00.000Z") << "the clock setup was given";
  EXPECT_EQ(header.at("sent_at"), "2026-12-14T11:00:00.000Z");
  EXPECT_EQ(event.at("threads").at("values").at(0).at("name"), "test-worker");
}

}  // namespace
}  // namespace cairnvault
