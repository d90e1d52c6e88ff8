// Whole-process time from a client's connect to its first echoed byte:
// through a standby tunnel taken from the pool, and through a fresh Worker
// dial. The built engine runs on loopback with the Worker played by
// tests/relay/relay.js (ws on port 80 of its own loopback name); the client
// is mtclient.js, which measures from its connect to its first checked
// echo. Run inside scripts/isolated (the Worker name comes from
// tests/fixtures/hosts):
//
//   scripts/isolated build/bench/mtproto_pool_bench
//
// Every fresh-dial iteration names a DC number no earlier session asked
// for, so its pool is empty and the session dials the Worker itself.
#include <benchmark/benchmark.h>

#include <chrono>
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

// Built on first use; taken down at exit, so that no process outlives the run.
Bed& bed() {
  static Bed b;
  return b;
}

// "firstUs":N from the client's JSON line, or -1.
double first_echo_us(const std::string& line) {
  if (line.find("\"ok\":true") == std::string::npos) return -1;
  const auto at = line.find("\"firstUs\":");
  return at == std::string::npos ? -1 : std::stod(line.substr(at + 10));
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One 4-byte packet echoed on DC `dc`; the pause before it lets the pool's
// top-up behind the previous take land (it is not timed) and reads the
// engine's log meanwhile.
bool one_round(benchmark::State& state, int dc) {
  bed().engine.process().drain_for(std::chrono::milliseconds(150));
  const auto line = zelpor::test::run_mtclient(
      bed().engine.port(), kSecret, "--transport intermediate --sizes 4 --dc " + std::to_string(dc));
  const double us = first_echo_us(line);
  if (us < 0) {
    state.SkipWithError(line.c_str());
    return false;
  }
  state.SetIterationTime(us / 1e6);
  return true;
}

void BM_FirstByteThroughPooledTunnel(benchmark::State& state) {
  auto& b = bed();
  if (!b.engine.ready()) {
    state.SkipWithError("engine did not start");
    return;
  }
  const std::string hit = std::string(" DC2 acquired from WsPool Worker socket pool (0 ms): ") + kWorkerHost;
  const auto hits_before = count_of(b.engine.process().err(), hit);
  for (auto _ : state)
    if (!one_round(state, 2)) return;
  b.engine.process().drain_for(std::chrono::milliseconds(200));
  state.counters["pool_hits"] = static_cast<double>(count_of(b.engine.process().err(), hit) - hits_before);
}
BENCHMARK(BM_FirstByteThroughPooledTunnel)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FirstByteThroughFreshWorkerDial(benchmark::State& state) {
  auto& b = bed();
  if (!b.engine.ready()) {
    state.SkipWithError("engine did not start");
    return;
  }
  static int next_dc = 1000;
  for (auto _ : state)
    if (!one_round(state, next_dc++)) return;
}
BENCHMARK(BM_FirstByteThroughFreshWorkerDial)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
