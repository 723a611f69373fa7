// Encoding and decoding speed of typical packets, in bytes per second, beside memcpy of the same number of
// bytes as the reference: a Ping, a BackupSize reply, a ListBackup reply with 10,000 entries and a GetAlc
// request with 10,000 paths.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "cairnshared/transport/bincode.h"

namespace {

using namespace cairnshared;

// With no id, the payload is one presence byte and the 4-byte tag, 5 bytes in all, so this case
// measures fixed cost per packet.
StorageServerPacket ping() {
  return {std::nullopt, storage_server::Ping{}};
}

StorageServerPacket backup_size_reply() {
  // The 36-character id makes this 61 bytes: 1 + 8 + 36 for the id, 4 + 4 for the two tags, 8 for
  // the integer.
  return {"4f1c2a7e-5b0d-4d55-9a51-6c2f3e8b9d10",
          storage_server::BackupSize{success<std::int64_t>(123'456'789'012)}};
}

StorageServerPacket listing_reply() {
  std::vector<FileTypes> entries;
  for (int i = 0; i < 10'000; ++i) {
    // Indexes 0, 10, 20 and so on become directories, 1,000 of the 10,000, so both tags occur.
    entries.push_back(
        {i % 10 == 0 ? FileTypes::Kind::Dir : FileTypes::Kind::File, "entry-" + std::to_string(i)});
  }
  return {"listing", storage_server::ListBackup{success(std::move(entries))}};
}

ServerStoragePacket acl_request() {
  server_storage::GetAlc request{{"module", "2024-01-01"}, {}};
  // TextList keeps the bytes of each path, 30 to 33 here, in one shared block.
  for (int i = 0; i < 10'000; ++i)
    request.paths.push_back("Users/someone/Documents/file-" + std::to_string(i));
  return {"acl", std::move(request)};
}

template <class Packet>
void Encode(benchmark::State& state, Packet packet) {
  // Measured outside the timed loop; it equals what each encode() writes.
  const std::size_t size = encoded_size(packet);
  for (auto _ : state) {
    // Allocating and freeing the vector is part of the measured time.
    std::vector<std::uint8_t> bytes = encode(packet);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <class Packet>
void Decode(benchmark::State& state, Packet packet) {
  const std::vector<std::uint8_t> bytes = encode(packet);
  for (auto _ : state) {
    // The packet type selects the decoder; destroying the decoded packet is timed too.
    Result<Packet> decoded = decode_packet<Packet>(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class Packet>
void Memcpy(benchmark::State& state, Packet packet) {
  const std::vector<std::uint8_t> source = encode(packet);
  // Allocated once, so the reference times the copy alone, without the allocation that Encode pays
  // for.
  std::vector<std::uint8_t> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    // Makes the compiler treat the copied bytes as read, so repeated identical copies are not
    // dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

template <class Packet>
void register_packet(const std::string& name, const Packet& packet) {
  benchmark::RegisterBenchmark(("Encode/" + name).c_str(), Encode<Packet>, packet);
  benchmark::RegisterBenchmark(("Decode/" + name).c_str(), Decode<Packet>, packet);
  benchmark::RegisterBenchmark(("Memcpy/" + name).c_str(), Memcpy<Packet>, packet);
}

}  // namespace

int main(int argc, char** argv) {
  register_packet("ping", ping());
  register_packet("backup_size_reply", backup_size_reply());
  register_packet("listing_10000", listing_reply());
  register_packet("acl_request_10000", acl_request());
  // Removes the flags it recognises from argv; whatever is left is reported next and ends the run
  // with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
