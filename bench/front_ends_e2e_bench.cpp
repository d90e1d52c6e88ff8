// The two front ends side by side, whole-process: the built engine once in
// MTProto mode and once in SOCKS5 mode, both with the Worker played by
// tests/relay/relay.js on port 80 of its own loopback name and driven by
// the same client (mtclient.js, with --socks5 for the SOCKS5 engine), which
// checks every echoed byte. Figures of the SOCKS5 relay are read as ratios
// of the MTProto relay's measured in the same run. Run inside
// scripts/isolated (the Worker name comes from tests/fixtures/hosts):
//
//   scripts/isolated build/bench/front_ends_e2e_bench
//
// Throughput is counted per second of the engine's own processor time
// (user + system, from /proc), so that it does not depend on how busy the
// machine is; memory is the engine's resident set per idle session.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "mtproto/engine_process.h"
#include "relay/standins.h"

namespace {

using namespace std::chrono_literals;
using namespace zelpor::bench;

enum class FrontEnd { Mtproto, Socks5 };

// One engine of the given front end, its output drained.
struct RunningEngine {
  explicit RunningEngine(FrontEnd front_end)
      : engine(ZELPOR_PROXY_HOST,
               front_end == FrontEnd::Mtproto
                   ? std::vector<std::string>{"--secret", kSecret, "--worker", kWorkerHost}
                   : std::vector<std::string>{"--worker", kWorkerHost},
               {}, front_end == FrontEnd::Mtproto ? "mtproto" : "socks5"),
        drain(engine.process()) {}
  zelpor::test::Engine engine;
  OutputDrain drain;
};

// The Worker stand-in for the whole run; none when it cannot start (outside
// scripts/isolated its address is not there).
struct Bed {
  Bed() {
    try {
      relay = std::make_unique<zelpor::test::RelayStandIn>(kRelayAddress);
    } catch (const std::exception&) {
    }
  }
  OpenFileLimit limit;
  std::unique_ptr<zelpor::test::RelayStandIn> relay;
};

Bed& bed() {
  static Bed b;
  return b;
}

// The client's options for a front end.
std::string client_options(FrontEnd front_end, const std::string& extra) {
  return (front_end == FrontEnd::Socks5 ? "--socks5 1 " : "") + extra;
}

// User plus system time of a process, in seconds (-1 when unreadable).
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string value;
  unsigned long long utime = 0, stime = 0;
  // Fields 3.. of stat; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> value; ++index) {
    if (index == 14) utime = std::stoull(value);
    if (index == 15) stime = std::stoull(value);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Throughput {
  double mib_per_cpu_second = -1;
  double mib_per_second = -1;
  std::string failure;
};

// `sessions` parallel sessions through a fresh engine, each echoing `mib`
// MiB in 1 MiB packets.
Throughput relay_throughput(FrontEnd front_end, int sessions, int mib) {
  RunningEngine running(front_end);
  if (!running.engine.ready()) return {-1, -1, "engine did not start"};
  const std::string options = client_options(front_end, "--transport intermediate --sizes " +
                                                            zelpor::test::repeated_sizes(mib, 1048576) +
                                                            " --parallel " + std::to_string(sessions));
  // One warm-up session, so that start-up work is not counted.
  (void)zelpor::test::run_mtclient(running.engine.port(), kSecret, client_options(front_end, "--sizes 4"));
  const pid_t pid = running.engine.process().pid();
  const double cpu_before = cpu_seconds(pid);
  const auto line = zelpor::test::run_mtclient(running.engine.port(), kSecret, options);
  const double cpu = cpu_seconds(pid) - cpu_before;
  const double ms = field(line, "ms");
  if (ms <= 0 || cpu <= 0) return {-1, -1, line};
  const double mib_moved = double(sessions) * mib * (1048576 + 4) / (1 << 20);
  return {mib_moved / cpu, mib_moved / (ms / 1000.0), {}};
}

// Resident memory per idle session: a fresh engine, its VmRSS once started
// and again with a thousand sessions that finished their handshake, echoed
// one packet and sit idle. -1 on failure.
double idle_kib_per_session(FrontEnd front_end, std::string& failure) {
  RunningEngine running(front_end);
  if (!running.engine.ready()) {
    failure = "engine did not start";
    return -1;
  }
  std::this_thread::sleep_for(1s);
  const long before = resident_kib(running.engine.process().pid());
  SessionHolder holder(
      running.engine.port(), kSecret, kIdleSessions,
      front_end == FrontEnd::Socks5 ? std::vector<std::string>{"--socks5", "1"} : std::vector<std::string>{});
  if (field(holder.line(), "held") != kIdleSessions) {
    failure = "sessions not held: " + holder.line();
    return -1;
  }
  std::this_thread::sleep_for(2s);
  const long after = resident_kib(running.engine.process().pid());
  return double(after - before) / kIdleSessions;
}

// Relay throughput per second of engine processor time, MTProto and SOCKS5
// in turn on fresh engines; `socks5_ratio` is SOCKS5's over MTProto's.
void BM_RelayPerEngineCpuSecond(benchmark::State& state) {
  if (!bed().relay) {
    state.SkipWithError("relay stand-in did not start (run inside scripts/isolated)");
    return;
  }
  const int sessions = static_cast<int>(state.range(0));
  const int mib = static_cast<int>(state.range(1));
  double mtproto = 0, socks5 = 0, mtproto_wall = 0, socks5_wall = 0;
  for (auto _ : state) {
    const Throughput m = relay_throughput(FrontEnd::Mtproto, sessions, mib);
    const Throughput s = relay_throughput(FrontEnd::Socks5, sessions, mib);
    if (m.mib_per_cpu_second < 0 || s.mib_per_cpu_second < 0) {
      state.SkipWithError((m.mib_per_cpu_second < 0 ? m.failure : s.failure).c_str());
      return;
    }
    mtproto += m.mib_per_cpu_second;
    socks5 += s.mib_per_cpu_second;
    mtproto_wall += m.mib_per_second;
    socks5_wall += s.mib_per_second;
  }
  const double n = double(state.iterations());
  state.counters["mtproto_MiB_per_cpu_s"] = mtproto / n;
  state.counters["socks5_MiB_per_cpu_s"] = socks5 / n;
  state.counters["mtproto_MiBps"] = mtproto_wall / n;
  state.counters["socks5_MiBps"] = socks5_wall / n;
  state.counters["socks5_ratio"] = socks5 / mtproto;
}
BENCHMARK(BM_RelayPerEngineCpuSecond)
    ->ArgNames({"sessions", "MiB"})
    ->Args({1, 64})
    ->Args({16, 16})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Resident memory per idle session at a thousand sessions, MTProto and
// SOCKS5 on fresh engines; `socks5_ratio` is SOCKS5's over MTProto's.
void BM_IdleSessionMemory(benchmark::State& state) {
  if (!bed().relay) {
    state.SkipWithError("relay stand-in did not start (run inside scripts/isolated)");
    return;
  }
  for (auto _ : state) {
    std::string failure;
    const double mtproto = idle_kib_per_session(FrontEnd::Mtproto, failure);
    const double socks5 = mtproto < 0 ? -1 : idle_kib_per_session(FrontEnd::Socks5, failure);
    if (mtproto < 0 || socks5 < 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.counters["mtproto_KiB_per_session"] = mtproto;
    state.counters["socks5_KiB_per_session"] = socks5;
    state.counters["socks5_ratio"] = socks5 / mtproto;
  }
}
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
