// AmneziaWG transport data: packets sealed and opened per second at 64,
// 512 and 1280 bytes on 1 and 4 threads sharing one keypair (opening: one
// receiving keypair per thread, as each session has one dispatch task),
// batches on the work pool, and the replay window's check.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "core/random.h"
#include "awg/protocol/replay.h"
#include "awg/protocol/transport.h"

namespace {

using namespace zelpor::awg;

// A well-formed IPv4 packet of `len` bytes (a multiple of 16: no rounding).
std::vector<uint8_t> ipv4_packet(std::size_t len) {
  std::vector<uint8_t> p(len, 0x5A);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  return p;
}

struct Keys {
  std::array<uint8_t, 32> a{}, b{};
  Keys() {
    zelpor::core::random_bytes(a);
    zelpor::core::random_bytes(b);
  }
  std::unique_ptr<TransportKeys> sender() const { return transport_keys_new(a, b, 1, 2, {}, true); }
  std::unique_ptr<TransportKeys> receiver() const { return transport_keys_new(b, a, 2, 1, {}, false); }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

void BM_TransportSeal(benchmark::State& state) {
  static TransportKeys* const shared = keys().sender().release();
  const auto packet = ipv4_packet(static_cast<std::size_t>(state.range(0)));
  std::vector<uint8_t> datagram;
  datagram.reserve(packet.size() + 128);
  for (auto _ : state) {
    if (!encapsulate_transport(*shared, 4, packet, datagram).ok()) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(datagram.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TransportSeal)->Arg(64)->Arg(512)->Arg(1280)->Threads(1)->Threads(4)->UseRealTime();

// A ring of datagrams sealed once per size; each pass over it opens them
// with a fresh receiving keypair, so every counter is new to its window.
const std::vector<std::vector<uint8_t>>& sealed_ring(std::size_t size) {
  static std::vector<std::vector<uint8_t>> rings[3];
  static std::once_flag once[3];
  const int slot = size == 64 ? 0 : size == 512 ? 1 : 2;
  std::call_once(once[slot], [&] {
    auto sender = keys().sender();
    const auto packet = ipv4_packet(size);
    for (int i = 0; i < 4096; ++i) rings[slot].push_back(encapsulate_into_buffer(*sender, 4, packet).value());
  });
  return rings[slot];
}

void BM_TransportOpen(benchmark::State& state) {
  const auto& ring = sealed_ring(static_cast<std::size_t>(state.range(0)));
  auto receiver = keys().receiver();
  std::vector<uint8_t> buffer(2048);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == ring.size()) {
      i = 0;
      receiver = keys().receiver();
    }
    const auto& datagram = ring[i++];
    std::copy(datagram.begin(), datagram.end(), buffer.begin());
    auto packet = decapsulate_transport_in_place(*receiver, 4, std::span(buffer).first(datagram.size()));
    if (!packet.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TransportOpen)->Arg(64)->Arg(512)->Arg(1280)->Threads(1)->Threads(4)->UseRealTime();

// Batches of 64 packets sealed on a work pool of 1 or 4 workers.
void BM_TransportSealBatch(benchmark::State& state) {
  zelpor::rt::WorkPool pool(static_cast<unsigned>(state.range(1)));
  auto sender = keys().sender();
  const auto values = transport_framing_values(*sender, 4);
  const std::vector<std::vector<uint8_t>> packets(64, ipv4_packet(static_cast<std::size_t>(state.range(0))));
  TransportBatch batch;
  uint64_t base = 0;
  for (auto _ : state) {
    if (!encapsulate_batch(values, base, packets, batch, pool).ok()) state.SkipWithError("batch failed");
    base += packets.size();
    benchmark::DoNotOptimize(batch[0].data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packets.size()) * state.range(0));
}
BENCHMARK(BM_TransportSealBatch)
    ->ArgsProduct({{64, 512, 1280}, {1, 4}})
    ->ArgNames({"size", "workers"})
    ->UseRealTime();

void BM_ReplayCheckInOrder(benchmark::State& state) {
  ReplayWindow window;
  uint64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(replay_window_check(window, counter++).ok());
}
BENCHMARK(BM_ReplayCheckInOrder);

// Counters shuffled within blocks of 256, as reordering on a path does.
void BM_ReplayCheckReordered(benchmark::State& state) {
  std::vector<uint64_t> order(1 << 16);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < order.size(); i += 256) {
    std::shuffle(order.begin() + static_cast<std::ptrdiff_t>(i),
                 order.begin() + static_cast<std::ptrdiff_t>(i + 256), rng);
  }
  ReplayWindow window;
  uint64_t offset = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(replay_window_check(window, offset + order[i]).ok());
    if (++i == order.size()) {
      i = 0;
      offset += order.size();
    }
  }
}
BENCHMARK(BM_ReplayCheckReordered);

}  // namespace
