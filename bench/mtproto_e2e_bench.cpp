// Whole-process relay throughput: the built engine on loopback with the
// Worker played by tests/relay/relay.js (ws on port 80 of its own loopback
// name), driven by mtclient.js, which checks every echoed byte. Run inside
// scripts/isolated (the Worker name comes from tests/fixtures/hosts):
//
//   scripts/isolated build/bench/mtproto_e2e_bench
//
// Each iteration is one mtclient.js run; the time is the client's own
// measure, from its first connect to its last checked echo. Bytes counted
// are the framed bytes each way.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "mtproto/engine_process.h"
#include "relay/standins.h"

namespace {

constexpr const char* kRelayAddress = "127.0.0.71";
constexpr const char* kWorkerHost = "worker.e2e.test";
constexpr const char* kSecret = "dd00112233445566778899aabbccddeeff";

struct Bed {
  zelpor::test::RelayStandIn relay{kRelayAddress};
  zelpor::test::Engine engine{ZELPOR_PROXY_HOST, {"--secret", kSecret, "--worker", kWorkerHost}};
};

Bed& bed() {
  static auto* b = new Bed();
  return *b;
}

// "ms":N from the client's JSON line, or -1.
double client_ms(const std::string& line) {
  if (line.find("\"ok\":true") == std::string::npos) return -1;
  const auto at = line.find("\"ms\":");
  return at == std::string::npos ? -1 : std::stod(line.substr(at + 5));
}

// Relay of `sessions` parallel clients, each echoing `mib` MiB in 1 MiB packets.
void BM_WorkerRelayThroughput(benchmark::State& state) {
  auto& b = bed();
  if (!b.engine.ready()) {
    state.SkipWithError("engine did not start");
    return;
  }
  const int sessions = static_cast<int>(state.range(0));
  const int mib = static_cast<int>(state.range(1));
  std::string sizes;
  for (int i = 0; i < mib; ++i) sizes += (i ? ",1048576" : "1048576");
  const std::string extra =
      "--transport intermediate --sizes " + sizes + " --parallel " + std::to_string(sessions);
  for (auto _ : state) {
    const auto line = zelpor::test::run_mtclient(b.engine.port(), kSecret, extra);
    const double ms = client_ms(line);
    if (ms < 0) {
      state.SkipWithError(line.c_str());
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{sessions} * mib * (1048576 + 4));
}
BENCHMARK(BM_WorkerRelayThroughput)->Args({1, 64})->Args({16, 16})->UseManualTime()->Unit(benchmark::kMillisecond);

// Small round trips: 200 packets of 1 KiB one after another on one session.
void BM_WorkerRelayRoundTrips1KiB(benchmark::State& state) {
  auto& b = bed();
  if (!b.engine.ready()) {
    state.SkipWithError("engine did not start");
    return;
  }
  std::string sizes;
  for (int i = 0; i < 200; ++i) sizes += (i ? ",1024" : "1024");
  for (auto _ : state) {
    const auto line = zelpor::test::run_mtclient(b.engine.port(), kSecret, "--transport intermediate --sizes " + sizes);
    const double ms = client_ms(line);
    if (ms < 0) {
      state.SkipWithError(line.c_str());
      return;
    }
    state.SetIterationTime(ms / 1000.0 / 200.0);
  }
}
BENCHMARK(BM_WorkerRelayRoundTrips1KiB)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
