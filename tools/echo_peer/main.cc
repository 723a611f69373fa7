// cairnvault-echo-peer: the bare limit of the node's protocol over TLS, for comparing the daemon against.
//
// It dials the server exactly as the node does (same configuration file, same TLS settings and
// certificate check, same AuthV2 log-in), then answers every Ping frame with a Pong frame carrying the
// same id, directly: no channels, no tasks, one write and flush per packet. Every other packet is read and
// dropped. With --threads N its io_context is run by N threads, so that each step of the loop may resume
// on another thread, as the daemon's tasks do on its workers: the floor of a node with that thread model. It
// ends when the connection ends (status 0; a read error is printed on standard error) or when dialling, the
// log-in or a write fails (status 1, the error on standard error).
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cairnshared/storage/config.h"
#include "cairnshared/transport/bincode_codec.h"
#include "connection/network.h"

namespace {

namespace asio = boost::asio;
using cairnshared::Result;
using Framed = cairnshared::FramedStream<cairnvault::TlsStream, cairnshared::ServerStoragePacket,
                                         cairnshared::StorageServerPacket>;

asio::awaitable<Result<void>> echo(cairnshared::ConnectionConfig settings) {
  auto stream =
      co_await cairnvault::dial(settings, cairnvault::Timings{}.dial_step_limit, cairnvault::real_clock());
  if (!stream) co_return std::unexpected(stream.error());
  Framed framed(std::move(*stream));
  const cairnshared::StorageServerPacket login = cairnvault::login_packet(settings);
  if (auto sent = co_await framed.send(login); !sent) co_return sent;
  cairnshared::StorageServerPacket pong{std::nullopt, cairnshared::storage_server::Pong{}};
  while (auto item = co_await framed.next()) {
    if (!*item) {
      // Like the node: a read error ends the connection in an orderly way.
      fmt::print(stderr, "cairnvault-echo-peer: connection ended: {}\n", item->error().text);
      break;
    }
    auto& packet = **item;
    if (!std::holds_alternative<cairnshared::server_storage::Ping>(packet.inner)) continue;
    pong.id = std::move(packet.id);
    if (auto sent = co_await framed.send(pong); !sent) co_return sent;
  }
  co_return Result<void>{};
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  unsigned threads = 1;
  CLI::App app{
      "Answers every Ping of a backup server with a Pong, logged in like the storage node: the "
      "protocol's limit over TLS on this machine.",
      "cairnvault-echo-peer"};
  app.add_option("-c,--config", config_path, "the node's configuration file (its [connection] table is used)")
      ->required();
  app.add_option("--threads", threads, "threads running the connection")
      ->capture_default_str()
      ->check(CLI::Range(1u, 64u));
  CLI11_PARSE(app, argc, argv);

  auto config = cairnshared::Config::load(config_path);
  if (!config) {
    fmt::print(stderr, "cairnvault-echo-peer: {}\n", config.error().text);
    return 1;
  }
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, echo(config->connection), [&](std::exception_ptr error, Result<void> ended) {
    if (error) {
      fmt::print(stderr, "cairnvault-echo-peer: internal error\n");
    } else if (!ended) {
      fmt::print(stderr, "cairnvault-echo-peer: {}\n", ended.error().text);
    } else {
      status = 0;
    }
  });
  std::vector<std::thread> more;
  for (unsigned i = 1; i < threads; ++i) more.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : more) thread.join();
  return status;
}
