#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "curl_library.h"
#include "error_reports.h"
#include "runtime.h"
#include "sentry_client.h"
#include "sentry_dsn.h"
#include "sentry_event.h"

namespace cairnvault {
namespace {

struct Request {
  std::string head;  // request line and headers
  std::string body;
};

// A loopback HTTP endpoint that records each request and answers it with `answer`.
class HttpListener {
 public:
  explicit HttpListener(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      Request request = read_request(connection);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      [[maybe_unused]] auto sent = ::write(connection, answer_.data(), answer_.size());
      ::close(connection);
    }
  }

  static Request read_request(int connection) {
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos, body_length = 0;
    while (head_end == std::string::npos || data.size() < head_end + 4 + body_length) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        const auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) body_length = std::stoul(data.substr(at + 16));
      }
    }
    if (head_end == std::string::npos) return {data, ""};
    return {data.substr(0, head_end), data.substr(head_end + 4)};
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

TEST(SentryDsn, ParsesAsTheProtocolDefines) {
  struct Case {
    const char* dsn;
    const char* url;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"https://abc@o1.ingest.example/42", "https://o1.ingest.example/api/42/envelope/", "abc"},
      {"http://key:secret@127.0.0.1:9000/sub/path/7", "http://127.0.0.1:9000/sub/path/api/7/envelope/",
       "key"},
      {"http://k@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/", "k"},
      {"https://k@host/abc", "https://host/api/abc/envelope/", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto dsn = SentryDsn::parse(c.dsn);
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->envelope_url(), c.url);
    EXPECT_EQ(dsn->public_key, c.key);
    EXPECT_EQ(dsn->auth_header("cairnvault/0.4.3"),
              fmt::format("Sentry sentry_version=7, sentry_client=cairnvault/0.4.3, sentry_key={}", c.key));
  }
  for (const char* bad :
       {"", "not a dsn", "ftp://k@host/1", "https://host/1", "https://@host/1", "https://k@host",
        "https://k@host/", "https://k@:80/1", "https://k@host:0/1", "https://k@host:99999/1",
        "https://k@host:x/1", "https://k@host/1?x=y", "https://k@[::1/1"}) {
    EXPECT_FALSE(SentryDsn::parse(bad)) << bad;
  }
}

TEST(ErrorReports, SetupRejectsAnUnparsableDsnAndAcceptsNone) {
  auto bad = error_reports::setup("https://no-key.example/1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid value for DSN");
  EXPECT_TRUE(error_reports::setup(""));
  testing::internal::CaptureStderr();
  error_reports::internal_error("nobody listens");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread 'main' internal error: nobody listens\n");
}

TEST(ErrorReports, TaskThatThrowsIsReportedAndTheOthersGoOn) {
  HttpListener listener;
  ASSERT_TRUE(error_reports::setup(fmt::format("http://public@127.0.0.1:{}/sub/42", listener.port())));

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
  EXPECT_NE(request.head.find("\r\nX-Sentry-Auth: Sentry sentry_version=7, sentry_client=cairnvault/0.4.3, "
                              "sentry_key=public\r\n"),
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
  EXPECT_EQ(event.at("release"), "cairnvault@0.4.3");
  EXPECT_TRUE(event.at("timestamp").as_string().ends_with("Z"));
  EXPECT_EQ(event.at("threads").at("values").at(0).at("name"), "test-worker");
}

TEST(SentryClient, RateLimitedEndpointGetsNoReportsUntilRetryAfter) {
  HttpListener listener("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3600\r\nContent-Length: 0\r\n\r\n");
  SentryClient client(*SentryDsn::parse(fmt::format("http://k@127.0.0.1:{}/1", listener.port())),
                      **load_curl());
  client.send(envelope(SentryEvent::now("first")));
  ASSERT_TRUE(client.flush(std::chrono::seconds(30)));
  client.send(envelope(SentryEvent::now("second")));
  ASSERT_TRUE(client.flush(std::chrono::seconds(30)));
  const auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("first"), std::string::npos);
}

}  // namespace
}  // namespace cairnvault
