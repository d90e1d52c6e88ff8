// Whole-process figures of the MTProto relay with C++ far ends
// (relay_loopback.h), so that the engine is what runs out of CPU first:
// the built engine on loopback, the Worker and data centre played by
// DataCentre on 127.0.0.71 (the Worker name comes from
// tests/fixtures/hosts), clients with a dd secret checking every echoed
// byte. Every figure stands beside `socat -b 131072` on the same path
// (client -> forwarder -> the same data centre) measured in the same run,
// as a ratio. CPU seconds come from /proc (the engine's threads; socat with
// its forked connections), with how many of those threads waited for a
// processor on average and how many processors the whole machine kept busy
// meanwhile: where both are high, the machine, far ends included, bounds the
// figure rather than the path. The ws:// engine also stands beside one that
// dials the Worker over TLS, through a TLS-terminating socat. Run inside
// scripts/isolated:
//
//   scripts/isolated build/bench/relay_engine_bench
//
// MB/s are 10^6 bytes each way per second; CPU-s per GB counts the bytes
// relayed in both directions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "relay_loopback.h"

namespace {

using namespace std::chrono_literals;
using namespace zelpor::bench;
using Clock = std::chrono::steady_clock;

struct Bed {
  OpenFileLimit limit;
  DataCentre data_centre{kRelayAddress, kDataCentreTcpPort, kSecret};
  zelpor::test::Engine engine{ZELPOR_PROXY_HOST, {"--secret", kSecret, "--worker", kWorkerHost}};
  OutputDrain drain{engine.process()};
  Forwarder forwarder;
  Pattern pattern;
  std::vector<uint8_t> secret = secret_key(kSecret);
};

// Built on first use; taken down at exit, so that no process outlives the run.
Bed& bed() {
  static Bed b;
  return b;
}

bool bed_ready(benchmark::State& state) {
  auto& b = bed();
  if (!b.data_centre.listening()) {
    state.SkipWithError("data centre stand-in could not listen");
    return false;
  }
  return engine_and_forwarder_ready(state, b.engine, b.forwarder);
}

// One path under test: where clients connect and whose CPU is counted.
struct Path {
  const char* address;
  uint16_t port;
  std::vector<uint8_t> secret;
  pid_t pid;  // -1: nothing between client and data centre
  bool forks;
};

Path engine_path() {
  return {"127.0.0.1", bed().engine.port(), bed().secret, bed().engine.process().pid(), false};
}
Path forwarder_path() {
  return {"127.0.0.1", bed().forwarder.port(), bed().secret, bed().forwarder.pid(), true};
}
Path direct_path() { return {kRelayAddress, kDataCentreTcpPort, bed().secret, -1, false}; }

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;
  // The path's threads runnable but not running, and the whole machine busy.
  double cpu_wait_seconds = 0;
  double machine_busy_seconds = 0;
  std::string error;
};

// `sessions` clients each stream `bytes` and check their echo, all at once.
// Time and CPU run from the first byte sent to the last byte checked.
Figures stream(const Path& path, int sessions, std::size_t bytes) {
  Figures figures;
  std::vector<std::unique_ptr<ClientSession>> clients;
  for (int i = 0; i < sessions; ++i) {
    clients.push_back(std::make_unique<ClientSession>(path.address, path.port, path.secret));
    if (clients.back()->fd() < 0) return {.error = "connect failed"};
  }
  const double cpu_before = path.pid > 0 ? cpu_seconds(path.pid, path.forks) : 0;
  const double wait_before = path.pid > 0 ? cpu_wait_seconds(path.pid, path.forks) : 0;
  const double machine_before = machine_busy_seconds();
  std::vector<std::string> errors(static_cast<std::size_t>(sessions));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    auto* client = clients[static_cast<std::size_t>(i)].get();
    threads.emplace_back([client, bytes] { client->send_pattern(bed().pattern, bytes); });
    threads.emplace_back([client, bytes, &errors, i] {
      errors[static_cast<std::size_t>(i)] = client->check_echo(bed().pattern, bytes);
    });
  }
  for (auto& t : threads) t.join();
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.machine_busy_seconds = machine_busy_seconds() - machine_before;
  // Sampled before the clients close, while a forwarder's connections live.
  if (path.pid > 0) {
    figures.cpu_seconds = cpu_seconds(path.pid, path.forks) - cpu_before;
    figures.cpu_wait_seconds = cpu_wait_seconds(path.pid, path.forks) - wait_before;
  }
  for (auto& e : errors)
    if (!e.empty()) figures.error = e;
  return figures;
}

// False, with the benchmark skipped, when a path's run failed.
bool runs_good(benchmark::State& state, std::initializer_list<std::pair<const char*, const Figures*>> runs) {
  for (auto [name, f] : runs)
    if (!f->error.empty()) {
      state.SkipWithError((std::string(name) + ": " + f->error).c_str());
      return false;
    }
  return true;
}

void add_run(Figures& sum, const Figures& run) {
  sum.seconds += run.seconds;
  sum.cpu_seconds += run.cpu_seconds;
  sum.cpu_wait_seconds += run.cpu_wait_seconds;
  sum.machine_busy_seconds += run.machine_busy_seconds;
}

// Parallel sessions streaming through the engine, through socat and
// straight to the data centre; the iteration time is the engine's.
void BM_RelayStream(benchmark::State& state) {
  if (!bed_ready(state)) return;
  const int sessions = static_cast<int>(state.range(0));
  const std::size_t bytes = std::size_t(state.range(1)) << 20;
  Figures engine, forwarder, direct;
  for (auto _ : state) {
    const auto through_engine = stream(engine_path(), sessions, bytes);
    const auto through_forwarder = stream(forwarder_path(), sessions, bytes);
    const auto straight = stream(direct_path(), sessions, bytes);
    if (!runs_good(state,
                   {{"engine", &through_engine}, {"socat", &through_forwarder}, {"direct", &straight}}))
      return;
    add_run(engine, through_engine);
    add_run(forwarder, through_forwarder);
    direct.seconds += straight.seconds;
    state.SetIterationTime(through_engine.seconds);
  }
  const double each_way = double(state.iterations()) * sessions * double(bytes);
  const double both_ways_gb = 2 * each_way / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(each_way));
  state.counters["engine_MBps"] = each_way / 1e6 / engine.seconds;
  state.counters["socat_MBps"] = each_way / 1e6 / forwarder.seconds;
  state.counters["direct_MBps"] = each_way / 1e6 / direct.seconds;
  state.counters["ratio"] = forwarder.seconds / engine.seconds;
  state.counters["engine_cpu_s_per_GB"] = engine.cpu_seconds / both_ways_gb;
  state.counters["socat_cpu_s_per_GB"] = forwarder.cpu_seconds / both_ways_gb;
  state.counters["engine_cores"] = engine.cpu_seconds / engine.seconds;
  state.counters["socat_cores"] = forwarder.cpu_seconds / forwarder.seconds;
  // How many of the path's threads waited for a processor, on average, and
  // how many processors the whole machine kept busy (far ends included).
  state.counters["engine_cpu_wait_cores"] = engine.cpu_wait_seconds / engine.seconds;
  state.counters["socat_cpu_wait_cores"] = forwarder.cpu_wait_seconds / forwarder.seconds;
  state.counters["engine_machine_cores"] = engine.machine_busy_seconds / engine.seconds;
  state.counters["socat_machine_cores"] = forwarder.machine_busy_seconds / forwarder.seconds;
}
BENCHMARK(BM_RelayStream)
    ->ArgNames({"sessions", "MiB"})
    ->Args({1, 512})
    ->Args({16, 64})
    ->Args({64, 16})
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same Worker over TLS: a TLS-terminating socat on port 443 of its
// address (a certificate for the Worker name from a test CA the engine is
// told to trust) in front of the data centre's ws:// port, and an engine
// that dials with --tls, beside a ws:// engine of the same build.
struct TlsBed {
  TlsBed() {
    ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    terminator = zelpor::test::spawn_tied_to_test(
        {"socat", "-b", "131072",
         std::string("OPENSSL-LISTEN:443,bind=") + kRelayAddress +
             ",reuseaddr,fork,backlog=1024,cert=" + certs.cert + ",key=" + certs.key + ",verify=0",
         std::string("TCP:") + kRelayAddress + ":80"},
        -1);
    engine.emplace(ZELPOR_PROXY_HOST,
                   std::vector<std::string>{"--secret", kSecret, "--worker", kWorkerHost, "--tls"});
    drain.emplace(engine->process());
  }
  ~TlsBed() {
    drain.reset();
    engine.reset();
    ::kill(terminator, SIGTERM);
    ::waitpid(terminator, nullptr, 0);
    certs.remove();
  }
  zelpor::test::RelayCertificates certs = zelpor::test::RelayCertificates::make({kWorkerHost});
  pid_t terminator = -1;
  std::optional<zelpor::test::Engine> engine;
  std::optional<OutputDrain> drain;
};

TlsBed& tls_bed() {
  static TlsBed b;
  return b;
}

// Sessions streaming through the ws:// engine and the wss:// one, in turns,
// in one run: throughput and the engine's CPU per GB both ways, and the
// ratio of the two CPU figures. The iteration time is the wss engine's.
void BM_RelayStreamWsBesideWss(benchmark::State& state) {
  if (!bed_ready(state)) return;
  if (!tls_bed().engine->ready()) {
    state.SkipWithError("wss engine did not start");
    return;
  }
  const int sessions = static_cast<int>(state.range(0));
  const std::size_t bytes = std::size_t(state.range(1)) << 20;
  const Path wss_path{"127.0.0.1", tls_bed().engine->port(), bed().secret, tls_bed().engine->process().pid(),
                      false};
  Figures ws, wss;
  for (auto _ : state) {
    const auto plain = stream(engine_path(), sessions, bytes);
    const auto over_tls = stream(wss_path, sessions, bytes);
    if (!runs_good(state, {{"ws", &plain}, {"wss", &over_tls}})) return;
    add_run(ws, plain);
    add_run(wss, over_tls);
    state.SetIterationTime(over_tls.seconds);
  }
  const double each_way = double(state.iterations()) * sessions * double(bytes);
  const double both_ways_gb = 2 * each_way / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(each_way));
  state.counters["ws_MBps"] = each_way / 1e6 / ws.seconds;
  state.counters["wss_MBps"] = each_way / 1e6 / wss.seconds;
  state.counters["ws_cpu_s_per_GB"] = ws.cpu_seconds / both_ways_gb;
  state.counters["wss_cpu_s_per_GB"] = wss.cpu_seconds / both_ways_gb;
  state.counters["wss_over_ws_cpu"] = wss.cpu_seconds / ws.cpu_seconds;
}
BENCHMARK(BM_RelayStreamWsBesideWss)
    ->ArgNames({"sessions", "MiB"})
    ->Args({1, 128})
    ->Args({16, 16})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Microseconds from a client's connect to its first checked echo (a 4-byte
// packet), for `rounds` sessions one after another; the median.
double first_echo_p50_us(const Path& path, int rounds, std::string& error) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    // Room for the pool's top-up behind the previous take; not timed.
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    ClientSession client(path.address, path.port, path.secret);
    if (client.fd() < 0 || !client.one_packet()) {
      error = "no first echo";
      return -1;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  return times[static_cast<std::size_t>(rounds / 2)];
}

// A pool hit's first byte: each session takes a standby tunnel to DC 2.
void BM_FirstEcho(benchmark::State& state) {
  if (!bed_ready(state)) return;
  constexpr int kRounds = 200;
  std::string error;
  double engine_us = 0, forwarder_us = 0;
  for (auto _ : state) {
    const double e = first_echo_p50_us(engine_path(), kRounds, error);
    const double f = first_echo_p50_us(forwarder_path(), kRounds, error);
    if (e < 0 || f < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    engine_us += e;
    forwarder_us += f;
    state.SetIterationTime(e / 1e6);
  }
  state.counters["engine_p50_us"] = engine_us / double(state.iterations());
  state.counters["socat_p50_us"] = forwarder_us / double(state.iterations());
  state.counters["ratio"] = forwarder_us / engine_us;
}
BENCHMARK(BM_FirstEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Idle sessions: a fresh engine's resident memory and CPU with `sessions`
// clients that each echoed one packet and then sit idle.
void BM_IdleSessions(benchmark::State& state) {
  if (!bed_ready(state)) return;
  const int sessions = static_cast<int>(state.range(0));
  constexpr auto kIdleWindow = 10s;
  for (auto _ : state) {
    IdleFigureEngine fresh;
    if (!fresh.settled) {
      state.SkipWithError("engine did not start");
      return;
    }
    const pid_t pid = fresh.pid();
    const long before = resident_kib(pid);
    std::vector<std::unique_ptr<ClientSession>> clients;
    for (int i = 0; i < sessions; ++i) {
      clients.push_back(std::make_unique<ClientSession>("127.0.0.1", fresh.engine.port(), bed().secret));
      if (clients.back()->fd() < 0 || !clients.back()->one_packet()) {
        state.SkipWithError(("session " + std::to_string(i) + " got no echo").c_str());
        return;
      }
    }
    std::this_thread::sleep_for(2s);
    const double cpu_before = cpu_seconds(pid);
    std::this_thread::sleep_for(kIdleWindow);
    const double idle_cpu = cpu_seconds(pid) - cpu_before;
    const long after = resident_kib(pid);
    state.SetIterationTime(1);
    state.counters["KiB_per_session"] = double(after - before) / sessions;
    state.counters["idle_core_percent"] = 100 * idle_cpu / std::chrono::duration<double>(kIdleWindow).count();
  }
}
BENCHMARK(BM_IdleSessions)->ArgName("sessions")->Arg(1000)->Arg(9000)->Iterations(1)->UseManualTime();

}  // namespace
