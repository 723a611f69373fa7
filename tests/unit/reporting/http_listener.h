// A loopback HTTP endpoint for the error-report tests: records each request and answers it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cairnvault {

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

}  // namespace cairnvault
