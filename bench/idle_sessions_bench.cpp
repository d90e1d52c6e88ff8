// Idle MTProto sessions over ws:// and over wss://, side by side in one run:
// a fresh engine per figure with the Worker played by tests/relay/relay.js
// (ws on port 80, wss on 443 with a test CA naming the Worker), and
// mtclient.js holding 1,000 or 9,000 sessions that each echoed one packet
// and now sit idle. Per session: the engine's resident memory and the
// processor time it spends on the idle sessions (heartbeat wake-ups) over
// a quiet window. Run inside scripts/isolated (the Worker name comes from
// tests/fixtures/hosts):
//
//   scripts/isolated build/bench/idle_sessions_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "relay_loopback.h"

namespace {

using namespace std::chrono_literals;
using namespace zelpor::bench;

// How long the idle sessions are watched for their processor time: long
// enough for every tunnel's heartbeat (every 4 to 6 s) to wake a few times.
constexpr auto kQuietWindow = 15s;

enum Transport { kWs = 0, kWss = 1 };

// The stand-in with a certificate for the Worker name, and the engines'
// trust in its CA, for the whole run.
struct Bed {
  Bed() { ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1); }
  ~Bed() { certs.remove(); }
  OpenFileLimit limit;
  zelpor::test::RelayCertificates certs = zelpor::test::RelayCertificates::make({kWorkerHost});
  zelpor::test::RelayStandIn relay{kRelayAddress, &certs};
};

Bed& bed() {
  static Bed b;
  return b;
}

std::vector<std::string> engine_options(Transport transport) {
  std::vector<std::string> options = {"--secret", kSecret, "--worker", kWorkerHost};
  if (transport == kWss) options.push_back("--tls");
  return options;
}

void BM_IdleSessions(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(0));
  const int sessions = static_cast<int>(state.range(1));
  bed();
  for (auto _ : state) {
    zelpor::test::Engine engine{ZELPOR_PROXY_HOST, engine_options(transport)};
    OutputDrain drain{engine.process()};
    if (!engine.ready()) {
      state.SkipWithError("engine did not start");
      return;
    }
    std::this_thread::sleep_for(1s);
    const pid_t pid = engine.process().pid();
    const long before = resident_kib(pid);
    SessionHolder holder(engine.port(), kSecret, sessions);
    if (field(holder.line(), "held") != sessions) {
      state.SkipWithError(("sessions not held: " + holder.line()).c_str());
      return;
    }
    std::this_thread::sleep_for(2s);
    const long after = resident_kib(pid);
    const double cpu_start = cpu_seconds(pid);
    std::this_thread::sleep_for(kQuietWindow);
    const double cpu_end = cpu_seconds(pid);
    const double window = std::chrono::duration<double>(kQuietWindow).count();
    state.counters["idle_rss_KiB"] = double(before);
    state.counters["KiB_per_session"] = double(after - before) / sessions;
    state.counters["cpu_us_per_session_s"] = (cpu_end - cpu_start) * 1e6 / window / sessions;
    state.counters["cpu_percent"] = (cpu_end - cpu_start) * 100.0 / window;
  }
}
BENCHMARK(BM_IdleSessions)
    ->ArgNames({"wss", "sessions"})
    ->Args({kWs, 1000})
    ->Args({kWss, 1000})
    ->Args({kWs, 9000})
    ->Args({kWss, 9000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
