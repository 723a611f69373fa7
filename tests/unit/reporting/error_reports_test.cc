// Internal errors: the line on stderr, the report sent to a loopback endpoint in the form Sentry reads (a
// message as its template and parameters, an exception as its type and text), and a throwing task that
// leaves the others running.
#include "reporting/error_reports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <boost/json.hpp>

#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "reporting/sentry_event.h"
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

// The events posted to a loopback endpoint, with the request that carried each.
struct Posted {
  Request request;
  boost::json::object header, item, event;
};

std::vector<Posted> posted(HttpListener& listener) {
  std::vector<Posted> all;
  for (const Request& request : listener.requests()) {
    // The envelope: header line, item header line, the event.
    const auto first = request.body.find('\n'), second = request.body.find('\n', first + 1);
    EXPECT_NE(second, std::string::npos) << request.body;
    if (second == std::string::npos) continue;
    Posted one{request,
               boost::json::parse(request.body.substr(0, first)).as_object(),
               boost::json::parse(request.body.substr(first + 1, second - first - 1)).as_object(),
               {}};
    const std::string payload =
        request.body.substr(second + 1, one.item.at("length").to_number<std::size_t>());
    one.event = boost::json::parse(payload).as_object();
    // Sentry's tools keep the envelopes the daemon really sends: CAIRNVAULT_ENVELOPES names a directory.
    if (const char* keep = std::getenv("CAIRNVAULT_ENVELOPES")) {
      std::ofstream(
          fmt::format("{}/unit-{}.envelope", keep, std::string(one.event.at("event_id").as_string())))
          << request.body;
    }
    all.push_back(std::move(one));
  }
  return all;
}

// What every event carries, whatever raised it.
void expect_common_fields(const Posted& posted, const std::string& thread) {
  const Request& request = posted.request;
  const auto& event = posted.event;
  EXPECT_TRUE(request.head.starts_with("POST /sub/api/42/envelope/ HTTP/1.1\r\n")) << request.head;
  const std::string client = fmt::format("cairnvault/{}", kVersion);
  EXPECT_NE(
      request.head.find(fmt::format(
          "\r\nX-Sentry-Auth: Sentry sentry_version=7, sentry_client={}, sentry_key=public\r\n", client)),
      std::string::npos)
      << request.head;
  EXPECT_NE(request.head.find(fmt::format("\r\nUser-Agent: {}\r\n", client)), std::string::npos)
      << request.head;
  EXPECT_NE(request.head.find("\r\nContent-Type: application/x-sentry-envelope\r\n"), std::string::npos);
  EXPECT_EQ(posted.item.at("type"), "event");
  EXPECT_EQ(posted.header.at("event_id"), event.at("event_id"));
  // A UUID v4: 32 lowercase hex digits, version nibble 4, variant bits 10.
  const std::string id(event.at("event_id").as_string());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(id[12], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
  EXPECT_EQ(event.at("platform"), "native");
  EXPECT_EQ(event.at("release").as_string(), fmt::format("cairnvault@{}", kVersion));
  EXPECT_EQ(event.at("environment"), "production");
  EXPECT_EQ(event.at("timestamp"), "2026-12-14T11:00:00.000Z") << "the clock setup was given";
  EXPECT_EQ(posted.header.at("sent_at"), "2026-12-14T11:00:00.000Z");
  const auto& os = event.at("contexts").at("os").as_object();
  EXPECT_EQ(os.at("type"), "os");
  utsname kernel{};
  ASSERT_EQ(::uname(&kernel), 0);
  EXPECT_EQ(os.at("kernel_version").as_string(), kernel.release);
  EXPECT_FALSE(os.at("name").as_string().empty());
  const auto& reporting_thread = event.at("threads").at("values").at(0).as_object();
  EXPECT_EQ(reporting_thread.at("name").as_string(), thread);
  EXPECT_EQ(reporting_thread.at("current"), true);
}

TEST(ErrorReports, TaskThatThrowsIsReportedAsItsExceptionAndTheOthersGoOn) {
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
  const auto events = posted(listener);
  ASSERT_EQ(events.size(), 1u);
  expect_common_fields(events[0], "test-worker");
  const auto& event = events[0].event;
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_FALSE(event.contains("logentry"));
  const auto& exception = event.at("exception").at("values").at(0).as_object();
  EXPECT_EQ(exception.at("type"), "std::runtime_error");
  EXPECT_EQ(exception.at("value"), "boom \"quoted\"\n");
  EXPECT_EQ(exception.at("mechanism").at("type"), "task");
  EXPECT_EQ(exception.at("mechanism").at("handled"), false);
  const auto& thread = event.at("threads").at("values").at(0).as_object();
  EXPECT_EQ(exception.at("thread_id"), thread.at("id"));
  EXPECT_EQ(thread.at("crashed"), false) << "the task ended, the thread and the process go on";
}

TEST(ErrorReports, MessageIsItsTemplateAndParametersSoThatOneFaultIsOneIssue) {
  HttpListener listener;
  static const ManualClock clock;
  ASSERT_TRUE(error_reports::setup(fmt::format("http://public@127.0.0.1:{}/sub/42", listener.port()), clock));
  testing::internal::CaptureStderr();
  for (const char* path : {"/srv/a", "/srv/b"}) {
    error_reports::internal_error("queue database {} is damaged: {}", path, 11);
  }
  error_reports::internal_error("made elsewhere, 100% {}");
  error_reports::shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "thread 'main' internal error: queue database /srv/a is damaged: 11\n"
            "thread 'main' internal error: queue database /srv/b is damaged: 11\n"
            "thread 'main' internal error: made elsewhere, 100% {}\n");
  const auto events = posted(listener);
  ASSERT_EQ(events.size(), 3u);
  const std::pair<std::string, std::vector<std::string>> expected[] = {
      {"queue database /srv/a is damaged: 11", {"/srv/a", "11"}},
      {"queue database /srv/b is damaged: 11", {"/srv/b", "11"}},
      {"made elsewhere, 100% {}", {}},
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    expect_common_fields(events[i], "main");
    const auto& event = events[i].event;
    EXPECT_FALSE(event.contains("exception"));
    EXPECT_FALSE(event.contains("message")) << "Sentry's tools read logentry; message must be a plain string";
    const auto& logentry = event.at("logentry").as_object();
    // In the placeholders Sentry's ingestion fills in; a text made elsewhere has none.
    EXPECT_EQ(logentry.at("message"),
              i < 2 ? "queue database %s is damaged: %s" : "made elsewhere, 100%% {}");
    EXPECT_EQ(logentry.at("formatted").as_string(), expected[i].first);
    boost::json::array params;
    for (const auto& param : expected[i].second) params.emplace_back(param);
    EXPECT_EQ(logentry.at("params"), params);
    EXPECT_EQ(event.at("threads").at("values").at(0).at("crashed"), false);
  }
  EXPECT_NE(events[0].event.at("event_id"), events[1].event.at("event_id"));
}

TEST(ErrorReports, EventIdsAreRandomUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_event_id();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id[12], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace cairnvault
