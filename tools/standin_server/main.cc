// cairnvault-standin: a stand-in backup server for trying and testing a storage node.
//
// It listens on TLS, takes the node's connection, checks its log-in, answers it, then sends the request
// lines it is given (on the command line, then from a script file or standard input) and prints every
// packet the node sends: in the debug rendering, or as one JSON object a line with --json. The first line
// on standard output is always "listening on ADDRESS:PORT". Passwords are never printed.
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>

#include "cairnshared/coroutines.h"
#include "cairnshared/storage/packets.h"
#include "cairnshared/transport/bincode_codec.h"
#include "load.h"
#include "packet_json.h"
#include "request_text.h"

namespace standin {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Framed =
    cairnshared::FramedStream<TlsStream, cairnshared::StorageServerPacket, cairnshared::ServerStoragePacket>;

// Filled by the command-line parser in main and then read by run and Server. The defaults here are
// also what the help text shows for options that capture them.
struct Options {
  std::string cert;
  std::string key;
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  // One of check, accept, reject or manual; the parser refuses anything else, so login_answer
  // treats whatever is left over as a refusal.
  std::string auth = "check";
  std::string auth_error = "invalid credentials";
  // Wins over auth_error: the refusal then carries no text at all, which is different from
  // carrying an empty one.
  bool auth_error_empty = false;
  bool json = false;
  // Empty means no script and "-" means standard input; anything else is opened as a file.
  std::string script;
  std::optional<unsigned> quit_after_ms;
  std::vector<std::string> requests;
  std::optional<LoadOptions> load;  // --load: the load mode instead of request lines
};

// One line per record on standard output, flushed at once so that a reader sees it immediately.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}

  void line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // `members` are JSON members; `text` is the same for people.
  void event(std::string_view kind, int conn, const std::string& members, const std::string& text) {
    if (json_) {
      // Doubled braces print as one. `members` goes in unescaped, so callers must pass finished
      // JSON: kind "auth", connection 1 and `"accepted":true` give
      // {"event":"auth","conn":1,"accepted":true}. With empty members the comma is dropped too.
      line(fmt::format(R"({{"event":"{}","conn":{}{}{}}})", kind, conn, members.empty() ? "" : ",", members));
    } else {
      line(fmt::format("[{}] {}", conn, text));
    }
  }

  void error(const std::string& message) {
    if (json_) {
      // json_string brings its own quotes, so the placeholder has none around it.
      line(fmt::format(R"({{"event":"error","message":{}}})", json_string(message)));
    } else {
      line("error: " + message);
    }
  }

 private:
  bool json_;
};

// Wakes one waiting coroutine; all of them run on the one thread of the io_context.
class Signal {
 public:
  // The expiry is the largest time point, so in practice a wait ends only through notify.
  // Cancelling leaves the expiry as it is, and the same timer serves the next wait.
  explicit Signal(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  // as_tuple hands the cancellation back as a value, which is dropped here; without it each
  // wake-up would throw in the waiter.
  awaitable<void> wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  // Reaches only waits already pending; a call with nobody waiting leaves no trace. Waiters
  // therefore test their condition in a loop around wait, and set the state before calling this.
  // On one thread nothing can slip in between the test and the wait.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// One node connection. It is held by shared_ptr because its serve coroutine, current_ and a
// request line in progress can each outlast the others.
struct Session {
  Session(int number, TlsStream stream)
      : number(number),
        framed(std::move(stream)),
        unstalled(framed.stream().get_executor()),
        send_lock(framed.stream().get_executor(), 1) {}
  int number;
  // Must stay declared before unstalled and send_lock: members are initialised in declaration
  // order, and both take their executor from this stream.
  Framed framed;
  bool ready = false;     // the log-in was read (and answered, unless answers are manual)
  bool closing = false;   // a Close or Abort line asked for the end
  bool aborting = false;  // an Abort line: no TLS close, the connection is reset
  bool stalled = false;   // a Stall line: nothing more is read
  Signal unstalled;       // wakes a stalled reader when the connection is to end
  // One writer at a time: the answers to the node's pings go out beside the request lines and the load.
  asio::experimental::channel<void(boost::system::error_code)> send_lock;
};

// Runs `write` (an awaitable) while holding the session's send lock.
template <class Write>
auto locked_write(Session& session, Write write) -> decltype(write()) {
  // The channel holds one message, so the first sender gets through at once and a second is
  // suspended until the holder takes the message out again. Every path that takes the lock must
  // end in the matching try_receive, or all later writes on this session hang.
  co_await session.send_lock.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  auto writing = write();  // named: g++ 12 destroys some temporaries of a co_await expression twice
  auto written = co_await std::move(writing);
  session.send_lock.try_receive([](boost::system::error_code) {});
  co_return written;
}

// Not a coroutine itself: it returns an awaitable that refers to the session and the packet
// without owning them. The caller must keep both alive until the awaitable has completed, as the
// callers here do by awaiting it with the two still in scope.
awaitable<cairnshared::Result<void>> send(const std::shared_ptr<Session>& session,
                                          const cairnshared::ServerStoragePacket& packet) {
  return locked_write(*session, [&framed = session->framed, &packet] { return framed.send(packet); });
}

std::string error_text(const boost::system::error_code& ec) {
  return cairnshared::stream_error(ec).text;
}

class Server {
 public:
  Server(asio::io_context& io, asio::ssl::context& tls, Options options)
      : io_(io),
        tls_(tls),
        options_(std::move(options)),
        out_(options_.json),
        acceptor_(io),
        session_ready_(io.get_executor()),
        lines_ready_(io.get_executor()) {
    // From here on, whether load_ has a value is what tells serve and received that the load mode
    // is on.
    if (options_.load) load_.emplace(io.get_executor(), *options_.load);
  }

  // Binds the port and prints the "listening on" line.
  void listen() {
    // A malformed address throws, as do the acceptor calls below; run catches the system_error and
    // exits with status 1.
    tcp::endpoint endpoint(asio::ip::make_address(options_.listen), options_.port);
    acceptor_.open(endpoint.protocol());
    // Has to come before bind to take effect. It lets a restarted server bind a port whose old
    // connections are still winding down.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Asked back from the socket because port 0 makes the system choose one; the printed line then
    // shows the real port.
    auto bound = acceptor_.local_endpoint();
    auto address = bound.address().to_string();
    // Keeps the port apart from the address: ::1 with port 8000 is printed as [::1]:8000.
    if (bound.address().is_v6()) address = "[" + address + "]";
    out_.line(fmt::format("listening on {}:{}", address, bound.port()));
  }

  // Thread-safe: hands one line (or, with nullopt, the end of the input) to the request feeder.
  void push_line(std::optional<std::string> line) {
    // The queue is touched only by handlers on the io_context's thread, so it needs no mutex.
    // Lines pushed before io.run() starts wait in the io_context and arrive in the order they were
    // pushed.
    asio::post(io_, [this, line = std::move(line)]() mutable {
      lines_.push_back(std::move(line));
      lines_ready_.notify();
    });
  }

  // Gives each connection its own coroutine, so a slow handshake or a stalled node does not hold
  // up the next accept.
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        out_.error("accept: " + error_text(ec));
        continue;
      }
      asio::co_spawn(io_,
                     serve(std::make_shared<Session>(next_number_++, TlsStream(std::move(socket), tls_))),
                     asio::detached);
    }
  }

  // Handles one line at a time and finishes it before taking the next, so a Sleep or a wait for a
  // log-in delays everything behind it. A faulty line is reported and skipped.
  awaitable<void> feed() {
    for (;;) {
      while (lines_.empty()) co_await lines_ready_.wait();
      std::optional<std::string> line = std::move(lines_.front());
      lines_.pop_front();
      // An empty optional is the end of the input. An empty line is a string of length 0 and goes
      // on to the parser.
      if (!line) break;
      auto command = parse_request_line(*line);
      if (!command) {
        out_.error(fmt::format("{}: {}", without_passwords(*line), command.error().text));
        continue;
      }
      // Three outcomes: an error was handled above, an empty optional is a blank or comment line,
      // and only the third holds a command. Hence the two dereferences.
      if (*command) co_await run(**command, *line);
    }
    // Without --quit-after this coroutine simply ends, and the pending accept keeps the server
    // running.
    if (options_.quit_after_ms) {
      asio::steady_timer timer(io_, std::chrono::milliseconds(*options_.quit_after_ms));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      io_.stop();
    }
  }

  // Load mode: once the node is logged in, the load run and its one report; then the stand-in exits (after
  // --quit-after, if given, with the connection kept open meanwhile).
  awaitable<void> load() {
    auto session = co_await ready_session();
    // The lambda owns a copy of the shared_ptr, so the session outlives the load run's use of it
    // even when serve has already finished.
    LoadRun::SendFn send_packet = [session](const cairnshared::ServerStoragePacket& packet) {
      return send(session, packet);
    };
    co_await load_->run(std::move(send_packet));
    // Taken before the optional wait below, so replies that arrive during that wait do not change
    // what is printed.
    const LoadReport report = load_->report();
    out_.line(options_.json ? report.json() : report.text());
    if (report.errors() > 0) exit_status_ = 1;
    if (options_.quit_after_ms) {
      asio::steady_timer timer(io_, std::chrono::milliseconds(*options_.quit_after_ms));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Makes io.run() return although accepts and reads are still pending; run then passes on
    // exit_status_.
    io_.stop();
  }

  int exit_status() const { return exit_status_; }

 private:
  // The life of one connection: handshake, read loop, then the ending that was asked for or that
  // happened. It is the only reader of its stream, and run steers it through the session's flags.
  awaitable<void> serve(std::shared_ptr<Session> session) {
    auto& stream = session->framed.stream();
    boost::system::error_code ec;
    // The error-code form is used because the peer may already be gone, and then there is no
    // address to ask for; the text becomes "?".
    auto peer = stream.lowest_layer().remote_endpoint(ec);
    std::string peer_text = ec ? "?" : fmt::format("{}:{}", peer.address().to_string(), peer.port());
    out_.event("connected", session->number, fmt::format(R"("peer":{})", json_string(peer_text)),
               "connected from " + peer_text);
    if (auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
        hs) {
      out_.event("tls_error", session->number, fmt::format(R"("error":{})", json_string(error_text(hs))),
                 "TLS handshake failed: " + error_text(hs));
      // Ends with a tls_error event and no closed event. The session never became current_, so
      // there is nothing to clear, and dropping the last shared_ptr closes the socket.
      co_return;
    }
    std::string reason = "end of stream";
    // An empty item ends the loop as an orderly end of stream and leaves the reason as set above;
    // an item holding an error is sorted out inside.
    while (auto item = co_await session->framed.next()) {
      if (!*item) {
        // The error is then the cancelled read that run caused, not a failure of the connection,
        // so it is not taken as the reason.
        if (session->closing || session->stalled) break;
        reason = item->error().text;
        // A frame that cannot be decoded is reported and reading goes on; any other kind of error
        // ends the connection.
        if (item->error().kind == cairnshared::ErrorKind::invalid_data) {
          out_.event("bad_frame", session->number, fmt::format(R"("error":{})", json_string(reason)),
                     "bad frame: " + reason);
          continue;
        }
        break;
      }
      // Awaited before the next read, so packets are handled in arrival order and a slow answer
      // holds back reading.
      co_await received(session, **item);
    }
    // Has to run before current_ is cleared below, since the comparison decides whether this was
    // the load's connection. Otherwise the load would wait on for replies that cannot come.
    if (load_ && session == current_) load_->connection_ended();
    while (session->stalled && !session->closing) co_await session->unstalled.wait();
    // Tested before closing because an Abort line sets both flags; the other way round, an abort
    // would send a TLS close first.
    if (session->aborting) {
      reason = "aborted by request";
    } else if (session->closing) {
      reason = "closed by request";
      co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    // For an abort, linger 0 was set by run, so this close sends a reset.
    stream.lowest_layer().close(ec);
    session->ready = false;
    // A later log-in may have replaced current_ meanwhile; only the session's own entry is
    // cleared.
    if (current_ == session) current_.reset();
    out_.event("closed", session->number, fmt::format(R"("reason":{})", json_string(reason)),
               "closed: " + reason);
  }

  // Pings are answered first in every state. After that, a logged-in load session hands the packet
  // to the load run, and any other session prints it. Until the session is ready, the packet is
  // also examined for a log-in.
  awaitable<void> received(const std::shared_ptr<Session>& session,
                           const cairnshared::StorageServerPacket& packet) {
    // As the backup server does: the node's ping is answered at once, whatever else goes on, so that the
    // node hears from its server while no request comes.
    if (std::holds_alternative<cairnshared::storage_server::Ping>(packet.inner) && !session->closing) {
      // Carries the ping's own id, or none if it had none, so that the node can match the two.
      const cairnshared::ServerStoragePacket pong{packet.id, cairnshared::server_storage::Pong{}};
      if (auto sent = co_await send(session, pong); !sent)
        out_.error("answering a ping: " + sent.error().text);
    }
    if (load_ && session->ready) {
      load_->on_reply(packet);  // no line per packet: printing would be what the load measures
      co_return;
    }
    out_.event("packet", session->number, packet_json_members(packet), cairnshared::render(packet));
    // Only the first log-in counts; a later Auth packet on the same session is printed and nothing
    // more.
    if (session->ready) co_return;
    std::optional<std::pair<std::string, std::string>> credentials;
    if (const auto* v2 = std::get_if<cairnshared::storage_server::AuthV2>(&packet.inner)) {
      credentials.emplace(v2->username, v2->password);
    } else if (const auto* v1 = std::get_if<cairnshared::storage_server::Auth>(&packet.inner)) {
      credentials.emplace(v1->username, v1->password);
    }
    // Anything other than a log-in leaves the session not ready, and the next packet is examined
    // again.
    if (!credentials) co_return;
    // Empty in manual mode: nothing is sent and no auth event appears, yet the session becomes
    // ready below so that an Auth line can reach it.
    if (auto answer = login_answer(credentials->first, credentials->second)) {
      const cairnshared::ServerStoragePacket auth{std::nullopt, cairnshared::server_storage::Auth{*answer}};
      auto sent = co_await send(session, auth);
      if (!sent) out_.error("sending the log-in answer: " + sent.error().text);
      // Relies on the order of the result's alternatives: index 1 is the one reported as accepted.
      bool accepted = answer->index() == 1;
      out_.event("auth", session->number, fmt::format(R"("accepted":{})", accepted),
                 accepted ? "log-in accepted" : "log-in refused");
    }
    // Set after a refusal too, so request lines can still be sent to a node that was turned away.
    session->ready = true;
    // The latest log-in takes over: lines that pick their session from now on go to this
    // connection, while older ones stay open and are still read.
    current_ = session;
    session_ready_.notify();
  }

  std::optional<cairnshared::ValueResult<std::int32_t>> login_answer(const std::string& user,
                                                                     const std::string& password) const {
    const auto& mode = options_.auth;
    if (mode == "manual") return std::nullopt;
    // The user name and password are compared only in check mode; accept lets any pair through. A
    // mismatch in check mode and the reject mode both fall through to the error answers.
    if (mode == "accept" || (mode == "check" && user == options_.user && password == options_.password)) {
      return cairnshared::success<std::int32_t>(0);
    }
    if (options_.auth_error_empty) return cairnshared::failure<std::int32_t>(std::nullopt);
    return cairnshared::failure<std::int32_t>(options_.auth_error);
  }

  awaitable<std::shared_ptr<Session>> ready_session() {
    while (!current_ || !current_->ready) co_await session_ready_.wait();
    co_return current_;
  }

  awaitable<void> run(const Command& command, const std::string& raw_line) {
    // Used for every echo of the line, in errors and in the sent event, so that the raw text with
    // its passwords is not printed.
    const std::string line = without_passwords(raw_line);
    // Handled before a session is looked for, so a Sleep runs even with no node connected. It
    // prints no sent event.
    if (const auto* sleep = std::get_if<Sleep>(&command)) {
      asio::steady_timer timer(io_, sleep->duration);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // Suspends the feeder until a node has logged in; lines given before that wait in the queue
    // and are not lost.
    auto session = co_await ready_session();
    if (const auto* packet = std::get_if<cairnshared::ServerStoragePacket>(&command)) {
      if (auto sent = co_await send(session, *packet); !sent) {
        out_.error(fmt::format("{}: {}", line, sent.error().text));
        co_return;
      }
    } else if (const auto* raw = std::get_if<RawBytes>(&command)) {
      // Goes to the TLS stream directly, past the framing, so the bytes arrive exactly as given.
      // The lock keeps them from landing inside a framed packet such as a pong.
      auto [ec, n] = co_await locked_write(*session, [&] {
        return asio::async_write(session->framed.stream(), asio::buffer(raw->bytes),
                                 asio::as_tuple(asio::use_awaitable));
      });
      if (ec) {
        out_.error(fmt::format("{}: {}", line, error_text(ec)));
        co_return;
      }
    } else {
      // The reader sees its read cancelled: Close and Abort end the connection (Abort with linger 0, so
      // that closing the socket resets it), Stall leaves it open and unread. Between two writes, so that
      // no answer to a ping is cut off halfway.
      co_await session->send_lock.async_send(boost::system::error_code{},
                                             asio::as_tuple(asio::use_awaitable));
      auto& socket = session->framed.stream().lowest_layer();
      boost::system::error_code ec;
      if (std::holds_alternative<Stall>(command)) {
        // The session stays ready and current, so that a later Close or Abort line still finds it
        // through ready_session.
        session->stalled = true;
        socket.set_option(tcp::socket::receive_buffer_size(1), ec);  // the kernel rounds it up to its least
      } else {
        session->closing = true;
        session->aborting = std::holds_alternative<Abort>(command);
        // Only sets the option; the reset itself happens when serve closes the socket.
        if (session->aborting) socket.set_option(tcp::socket::linger(true, 0), ec);
        session->ready = false;
        // Done here and not left to serve, so that the next request line waits for a new log-in
        // and does not pick the session that is ending.
        current_.reset();
        // Needed when a Stall came first: serve has then left its read loop and waits on this
        // signal, with no read for the cancel below to end.
        session->unstalled.notify();
      }
      // Makes serve's pending read fail. The flags must be set by now, because serve looks at them
      // to tell a requested end from a broken connection.
      socket.cancel(ec);
      session->send_lock.try_receive([](boost::system::error_code) {});
    }
    // Reached by packets, raw bytes, Close, Abort and Stall alike; a failed write has returned
    // above with an error line instead.
    out_.event("sent", session->number, fmt::format(R"("line":{})", json_string(line)), "sent: " + line);
  }

  asio::io_context& io_;
  asio::ssl::context& tls_;
  // Must stay declared before out_, whose initialiser reads options_.json.
  Options options_;
  Output out_;
  tcp::acceptor acceptor_;
  // The session that request lines and the load go to; null before the first log-in and after that
  // session ends.
  std::shared_ptr<Session> current_;
  Signal session_ready_;
  Signal lines_ready_;
  std::deque<std::optional<std::string>> lines_;
  int next_number_ = 1;
  std::optional<LoadRun> load_;
  // Changed only by the load mode, when its report has errors; a failed request line leaves it at
  // 0.
  int exit_status_ = 0;
};

// Returns the process's exit status: 1 when the certificate, key, address or script cannot be
// used, otherwise what the server ended with.
int run(Options options) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  try {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.use_certificate_chain_file(options.cert);
    tls.use_private_key_file(options.key, asio::ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    std::cerr << "cairnvault-standin: cannot load the certificate or key: " << e.what() << "\n";
    return 1;
  }
  // Gets a copy, because options is still read below for the messages, the requests and the
  // script.
  Server server(io, tls, options);
  try {
    server.listen();
  } catch (const boost::system::system_error& e) {
    std::cerr << "cairnvault-standin: cannot listen on " << options.listen << ":" << options.port << ": "
              << e.what() << "\n";
    return 1;
  }
  // Queued ahead of the script, so command-line requests run first.
  for (const auto& request : options.requests) server.push_line(request);
  if (options.script == "-") {
    // A blocking reader thread works for any kind of standard input (pipe, file, terminal).
    std::thread([&server] {
      std::string line;
      while (std::getline(std::cin, line)) server.push_line(line);
      // Queued behind the last line read, so feed ends only once all of them are done.
      server.push_line(std::nullopt);
    }).detach();
  } else {
    if (!options.script.empty()) {
      std::ifstream script(options.script);
      if (!script) {
        std::cerr << "cairnvault-standin: cannot read " << options.script << "\n";
        return 1;
      }
      // The whole file is queued before io.run() starts, so no line of it runs while it is still
      // being read.
      for (std::string line; std::getline(script, line);) server.push_line(line);
    }
    // Without a script this follows the command-line requests directly, and --quit-after counts
    // from the last of them.
    server.push_line(std::nullopt);
  }
  asio::co_spawn(io, server.accept_loop(), asio::detached);
  // One or the other: in load mode nothing takes lines from the queue, so REQUEST and --script
  // lines are not sent.
  asio::co_spawn(io, options.load ? server.load() : server.feed(), asio::detached);
  io.run();
  return server.exit_status();
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
  standin::Options options;
  CLI::App app{
      "Stand-in backup server: takes a storage node's TLS connection, answers its log-in, sends the given "
      "requests and prints every packet the node sends.\n\n"
      "Request lines (one a line; `id=` is optional on every packet):\n"
      "  Auth success[=N] | Auth error[=TEXT]\n"
      "  CreateRsyncEndpoint module=M dir=D username=U password=P\n"
      "  CreateRsyncEndpointV2 module=M dir=D username=U password=P device_name=N\n"
      "  RemoveRsyncEndpoint module=M      RemoveBackup module=M dir=D\n"
      "  BackupSize module=M dir=D [skip_hardlinks=true]      ListBackup module=M dir=D [path=P]\n"
      "  GetAlc module=M dir=D paths=a,b   StorageInfo   Ping   Pong\n"
      "  Raw hex=HEX (bytes as they are)   Sleep ms=N   Close (end the connection)\n"
      "  Abort (reset the connection, no TLS close)   Stall (stop reading until Close or Abort)\n"
      "Values with blanks: key=\"a b\" (escapes \\\\ \\\" \\n \\t \\, \\xHH).",
      "cairnvault-standin"};
  app.add_option("--cert", options.cert, "PEM certificate chain of the server")->required();
  app.add_option("--key", options.key, "PEM private key of the server")->required();
  app.add_option("--listen", options.listen, "address to listen on")->capture_default_str();
  app.add_option("-p,--port", options.port, "port to listen on; 0 picks a free one")->capture_default_str();
  app.add_option("--user", options.user, "user name the node must log in with (--auth check)");
  app.add_option("--password", options.password, "password the node must log in with (--auth check)");
  app.add_option("--auth", options.auth,
                 "answer to the log-in: check (Success when user and password match, else Error), accept, "
                 "reject, or manual (no answer; send an Auth line yourself)")
      ->check(CLI::IsMember({"check", "accept", "reject", "manual"}))
      ->capture_default_str();
  app.add_option("--auth-error", options.auth_error, "text of the Error answer")->capture_default_str();
  app.add_flag("--auth-error-empty", options.auth_error_empty, "answer Error without a text");
  app.add_flag("--json", options.json, "print one JSON object a line instead of the debug rendering");
  app.add_option("--script", options.script,
                 "file of request lines, read after REQUEST...; - for standard input");
  app.add_option("--quit-after", options.quit_after_ms,
                 "after the last request line (or the load's report), wait this many milliseconds for "
                 "replies, then exit");
  app.add_option("REQUEST", options.requests, "request lines to send first");
  // Filled by the options below whether or not --load is given, and handed on only if it is; the
  // other load options have no effect alone.
  standin::LoadOptions load;
  std::string load_kind = "ping";
  // The option object is kept to learn later whether --load was given at all, which a count of 0
  // could not tell.
  auto* load_count = app.add_option("--load", load.count,
                                    "load mode: send N requests once the node is logged in, print one "
                                    "report (requests/s, p50/p99 latency, errors) and exit");
  // At least 1, since with 0 no request could ever be in flight.
  app.add_option("--concurrency", load.concurrency, "load mode: requests kept in flight")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--kind", load_kind,
                 "load mode: ping, storage-info, backup-size, list-backup, or mixed (the four in "
                 "turn)")
      ->check(CLI::IsMember({"ping", "storage-info", "backup-size", "list-backup", "mixed"}))
      ->capture_default_str();
  app.add_option("--load-module", load.module, "load mode: module of backup-size and list-backup")
      ->capture_default_str();
  app.add_option("--load-dir", load.dir, "load mode: backup directory of backup-size and list-backup")
      ->capture_default_str();
  app.add_option("--load-path", load.path, "load mode: directory listed by list-backup");
  // Optional, so that leaving the option out means no probes at all.
  std::optional<unsigned> probe_ms;
  app.add_option("--load-probe", probe_ms,
                 "load mode: send a Ping every this many milliseconds beside the load and report the longest "
                 "wait for its Pong");
  unsigned delay_ms = 0;
  app.add_option("--load-delay", delay_ms,
                 "load mode: wait this many milliseconds after the log-in before the first request");
  app.add_flag("--load-same", load.same,
               "load mode: send the first request alone; every later reply must equal its reply, which the "
               "report shows");
  // Returns from main by itself on --help or a bad argument, so the code below sees only arguments
  // that passed their checks.
  CLI11_PARSE(app, argc, argv);
  // The replies of a mixed load differ by kind, so they cannot all equal the first one. The
  // combination is refused even without --load, with status 2.
  if (load.same && load_kind == "mixed") {
    std::fputs("--load-same: not with --kind mixed\n", stderr);
    return 2;
  }
  if (*load_count) {
    // Dereferenced without a test because the IsMember list admits only the names that the header
    // gives for this function; a new kind has to be added in both places.
    load.kind = *standin::load_kind(load_kind);
    if (probe_ms) load.probe_every = std::chrono::milliseconds(*probe_ms);
    load.delay = std::chrono::milliseconds(delay_ms);
    options.load = std::move(load);
  }
  return standin::run(std::move(options));
}
