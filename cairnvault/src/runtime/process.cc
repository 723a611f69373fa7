/*
 * Runs a child program and turns its output pipe and its pidfd into awaitable operations. start
 * makes the pipe, spawns the child and opens the pidfd; read_lines cuts the output into lines;
 * wait closes the pipe, awaits the pidfd and reaps the child. read_lines has to come before wait,
 * which closes the descriptor it reads from. pid_ and waited_ record whether the child is still to
 * be reaped, so that the destructor does not reap it twice.
 */
#include "runtime/process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "cairnshared/utf8.h"
#include "runtime/spawn_child.h"

namespace cairnvault {
namespace {

using cairnshared::Error;
using cairnshared::Result;

Error read_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return cairnshared::os_error(ec.value());
  return Error{cairnshared::ErrorKind::other, ec.message(), ec.value()};
}

std::string render_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  const int signal = WTERMSIG(status);
  // Null for a signal without a known abbreviation, which is then shown as "SIG?".
  const char* name = sigabbrev_np(signal);
  return fmt::format("signal: {} (SIG{}){}", signal, name ? name : "?",
                     WCOREDUMP(status) ? " (core dumped)" : "");
}

}  // namespace

Result<Process> Process::start(const asio::any_io_executor& executor, const std::string& program,
                               const std::vector<std::string>& args, int directory, ChildPriority priority) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(cairnshared::os_error(errno));
  asio::posix::stream_descriptor output(executor, pipe_ends[0]);
  const int write_end = pipe_ends[1];

  // Our copy of the write end is closed right after this, on failure too: while it stayed open,
  // the reader would never see the end of the output.
  auto pid = spawn_child(program, args, write_end, directory, priority);
  ::close(write_end);
  if (!pid) return std::unexpected(pid.error());

  // The pid stays reserved until the child is reaped, so this finds the right process even if it
  // has already ended. A failure does not fail the start: its errno is kept for wait to return.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  const int exit_error = pidfd < 0 ? errno : 0;
  asio::posix::stream_descriptor exit(executor);
  if (pidfd >= 0) exit.assign(pidfd);
  return Process(*pid, std::move(output), std::move(exit), exit_error);
}

Process::Process(pid_t pid, asio::posix::stream_descriptor output, asio::posix::stream_descriptor exit,
                 int exit_error)
    : pid_(pid), output_(std::move(output)), exit_(std::move(exit)), exit_error_(exit_error) {}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      waited_(other.waited_),
      output_(std::move(other.output_)),
      exit_(std::move(other.exit_)),
      exit_error_(other.exit_error_) {}

Process::~Process() {
  if (pid_ <= 0 || waited_ || !exit_.is_open()) return;
  // The handler shares ownership of the descriptor, which keeps it open after this object is gone.
  // WNOHANG keeps the handler from blocking if the wait ended early with the child still running.
  auto exit = std::make_shared<asio::posix::stream_descriptor>(std::move(exit_));
  exit->async_wait(
      asio::posix::stream_descriptor::wait_read,
      [exit, pid = pid_](const boost::system::error_code&) { ::waitpid(pid, nullptr, WNOHANG); });
}

awaitable<Result<void>> Process::read_lines(std::function<bool(std::string_view)> on_line) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string buffer;
  // Hands over the complete lines in buffer[0, end) and drops them; false once on_line has had enough.
  auto deliver = [&](std::string_view data, bool last) -> Result<bool> {
    std::size_t start = 0;
    while (start < data.size()) {
      std::size_t end = data.find('\n', start);
      // An unfinished line stays in the buffer for the next read: "ab\ncd" delivers "ab" and keeps
      // "cd", and a following "e\n" then delivers "cde". At the end of the output the rest counts
      // as a line.
      if (end == std::string_view::npos && !last) break;
      std::string_view line = data.substr(start, end == std::string_view::npos ? end : end - start);
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      start = end == std::string_view::npos ? data.size() : end + 1;
      // Checked on whole lines, so a character split between two reads is joined first.
      if (!cairnshared::utf8::is_valid(line)) {
        return cairnshared::fail("stream did not contain valid UTF-8", cairnshared::ErrorKind::invalid_data);
      }
      // The line is a view into buffer, valid only during this call.
      if (!on_line(line)) return false;
    }
    buffer.erase(0, start);
    return true;
  };

  for (;;) {
    const std::size_t kept = buffer.size();
    // Room for one chunk is added behind the kept bytes, then cut to what arrived: with 10 bytes
    // kept and 5 read, the size ends at 15.
    buffer.resize(kept + kChunk);
    auto [ec, n] = co_await output_.async_read_some(asio::buffer(buffer.data() + kept, kChunk),
                                                    asio::as_tuple(asio::use_awaitable));
    buffer.resize(kept + n);
    const bool at_end = ec == asio::error::eof;
    if (ec && !at_end) co_return std::unexpected(read_error(ec));
    auto more = deliver(buffer, at_end);
    if (!more) co_return std::unexpected(more.error());
    if (!*more || at_end) co_return Result<void>{};
  }
}

awaitable<Result<std::string>> Process::wait() {
  boost::system::error_code ignored;
  output_.close(ignored);  // a child still writing gets EPIPE instead of blocking on a full pipe
  if (!exit_.is_open()) co_return std::unexpected(cairnshared::os_error(exit_error_));
  auto [ec] = co_await exit_.async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(read_error(ec));
  int status = 0;
  pid_t reaped;
  // The pidfd is readable only once the child has ended, so this does not hold up the worker
  // thread.
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) co_return std::unexpected(cairnshared::os_error(errno));
  waited_ = true;
  co_return render_status(status);
}

}  // namespace cairnvault
