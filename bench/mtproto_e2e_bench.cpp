// Whole-process relay figures: the built engine on loopback with the Worker
// played by tests/relay/relay.js (ws on port 80 of its own loopback name),
// driven by mtclient.js, which checks every echoed byte. The same data
// centre also listens for plain TCP clients, reached through socat, a plain
// TCP forwarder on the same path (client -> forwarder -> the same echo
// peer), so that the engine's figures read as ratios of the forwarder's.
// Run inside scripts/isolated (the Worker name comes from
// tests/fixtures/hosts):
//
//   scripts/isolated build/bench/mtproto_e2e_bench
//
// Times are the client's own measures. Bytes counted are the framed bytes
// each way.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "mtproto/engine_process.h"
#include "relay/standins.h"
#include "support/spawn.h"

namespace {

using namespace std::chrono_literals;
using namespace zelpor::bench;

struct Bed {
  OpenFileLimit limit;
  zelpor::test::RelayStandIn relay{
      kRelayAddress, nullptr, {"--tcp-port", std::to_string(kDataCentreTcpPort), "--tcp-secret", kSecret}};
  zelpor::test::Engine engine{ZELPOR_PROXY_HOST, {"--secret", kSecret, "--worker", kWorkerHost}};
  OutputDrain drain{engine.process()};
  Forwarder forwarder;
};

// Built on first use; taken down at exit, so that no process outlives the run.
Bed& bed() {
  static Bed b;
  return b;
}

bool bed_ready(benchmark::State& state) {
  return engine_and_forwarder_ready(state, bed().engine, bed().forwarder);
}

enum Path { kEngine = 0, kForwarder = 1 };

uint16_t port_of(Path path) { return path == kEngine ? bed().engine.port() : bed().forwarder.port(); }

// Parallel sessions, each echoing `mib` MiB in 1 MiB packets, through the
// engine and then through the forwarder; the iteration time is the
// engine's. `ratio` is the engine's throughput over the forwarder's.
void BM_RelayThroughputVsForwarder(benchmark::State& state) {
  if (!bed_ready(state)) return;
  const int sessions = static_cast<int>(state.range(0));
  const int mib = static_cast<int>(state.range(1));
  const std::string extra = "--transport intermediate --sizes " + zelpor::test::repeated_sizes(mib, 1048576) +
                            " --parallel " + std::to_string(sessions);
  double engine_ms = 0, forwarder_ms = 0;
  for (auto _ : state) {
    const auto through_engine = zelpor::test::run_mtclient(port_of(kEngine), kSecret, extra);
    const auto through_forwarder = zelpor::test::run_mtclient(port_of(kForwarder), kSecret, extra);
    const double e = field(through_engine, "ms"), f = field(through_forwarder, "ms");
    if (e < 0 || f < 0) {
      state.SkipWithError((e < 0 ? through_engine : through_forwarder).c_str());
      return;
    }
    engine_ms += e;
    forwarder_ms += f;
    state.SetIterationTime(e / 1000.0);
  }
  const double bytes = double(state.iterations()) * sessions * mib * (1048576 + 4);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["engine_MiBps"] = bytes / (1 << 20) / (engine_ms / 1000.0);
  state.counters["forwarder_MiBps"] = bytes / (1 << 20) / (forwarder_ms / 1000.0);
  state.counters["ratio"] = forwarder_ms / engine_ms;
}
BENCHMARK(BM_RelayThroughputVsForwarder)
    ->ArgNames({"sessions", "MiB"})
    ->Args({1, 64})
    ->Args({16, 16})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 1 KiB round trips one after another on one session; the client's p50 and
// p99 of the round trip, through the engine (path 0) or the forwarder (1).
void BM_RoundTrip1KiB(benchmark::State& state) {
  if (!bed_ready(state)) return;
  const auto path = static_cast<Path>(state.range(0));
  constexpr int kPackets = 1000;
  const std::string extra =
      "--transport intermediate --sizes " + zelpor::test::repeated_sizes(kPackets, 1024);
  double p50 = 0, p99 = 0;
  for (auto _ : state) {
    const auto line = zelpor::test::run_mtclient(port_of(path), kSecret, extra);
    const double ms = field(line, "ms");
    if (ms < 0) {
      state.SkipWithError(line.c_str());
      return;
    }
    p50 += field(line, "rtt_p50_us");
    p99 += field(line, "rtt_p99_us");
    state.SetIterationTime(ms / 1000.0 / kPackets);
  }
  state.counters["p50_us"] = p50 / double(state.iterations());
  state.counters["p99_us"] = p99 / double(state.iterations());
}
BENCHMARK(BM_RoundTrip1KiB)
    ->ArgName("forwarder")
    ->Arg(kEngine)
    ->Arg(kForwarder)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// From the client's connect to the first byte of the first echo, with the
// session's own Worker dial (no standby tunnel to take).
void BM_FirstByteFreshWorkerDial(benchmark::State& state) {
  if (!bed_ready(state)) return;
  double total_ms = 0;
  for (auto _ : state) {
    const auto line =
        zelpor::test::run_mtclient(port_of(kEngine), kSecret, "--transport intermediate --sizes 4");
    const double ms = field(line, "first_byte_ms");
    if (ms < 0) {
      state.SkipWithError(line.c_str());
      return;
    }
    total_ms += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["first_byte_ms"] = total_ms / double(state.iterations());
}
BENCHMARK(BM_FirstByteFreshWorkerDial)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Resident memory per idle session: a fresh engine, its VmRSS once started
// and again with a thousand sessions that finished their handshake, echoed
// one packet and sit idle.
void BM_IdleSessionMemory(benchmark::State& state) {
  if (!bed_ready(state)) return;
  for (auto _ : state) {
    IdleFigureEngine fresh;
    if (!fresh.settled) {
      state.SkipWithError("engine did not start");
      return;
    }
    const long before = resident_kib(fresh.pid());
    SessionHolder holder(fresh.engine.port(), kSecret, kIdleSessions);
    if (field(holder.line(), "held") != kIdleSessions) {
      state.SkipWithError(("sessions not held: " + holder.line()).c_str());
      return;
    }
    std::this_thread::sleep_for(2s);
    const long after = resident_kib(fresh.pid());
    state.counters["idle_rss_KiB"] = double(before);
    state.counters["KiB_per_session"] = double(after - before) / kIdleSessions;
  }
}
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
