// What the engine statistics cost their caller: GetStatsJson called in a
// loop on an idle MTProto session, and while the engine of this process
// relays 16 sessions of 1 MiB packets to the Worker played by
// tests/relay/relay.js (ws on port 80 of its own loopback name); the
// relay's throughput meanwhile is reported beside it. Run inside
// scripts/isolated (the Worker name comes from tests/fixtures/hosts):
//
//   scripts/isolated build/bench/status_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/counters.h"
#include "engine/c_api.h"
#include "engine/engine_text.h"
#include "support/loopback.h"
#include "engine/session_api.h"
#include "relay/standins.h"

namespace {

using namespace std::chrono_literals;
using zelpor::test::take;

constexpr const char* kRelayAddress = "127.0.0.85";
constexpr const char* kWorkerHost = "worker.status.test";
constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr int kSessions = 16;
constexpr int kPacketsPerSession = 32;  // of 1 MiB each way

// The engine of this process with an MTProto session on the Worker stand-in.
struct Bed {
  std::filesystem::path cache_dir;
  zelpor::test::RelayStandIn relay{kRelayAddress};
  uint16_t port = zelpor::test::free_port();
  bool started = false;

  Bed() {
    char pattern[] = "/tmp/zelpor-status-bench-XXXXXX";
    cache_dir = ::mkdtemp(pattern);
    SetCacheDir(cache_dir.c_str());
    SetWorkerHost(1, kWorkerHost);
    started = StartProxy("127.0.0.1", port, "", kKey, 0) == 0;
  }
  ~Bed() {
    StopProxy();
    std::filesystem::remove_all(cache_dir);
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

// 16 client sessions echoing 1 MiB packets through the engine, one client
// run after another until stopped.
class Traffic {
 public:
  explicit Traffic(uint16_t port)
      : thread_([this, port] {
          const std::string extra = "--transport intermediate --parallel " + std::to_string(kSessions) +
                                    " --sizes " + zelpor::test::repeated_sizes(kPacketsPerSession, 1048576);
          while (!stop_) {
            const auto line = zelpor::test::run_mtclient(port, std::string("dd") + kKey, extra);
            if (line.find("\"ok\":true") == std::string::npos) failed_ = true;
            ++runs_;
          }
        }) {}
  ~Traffic() {
    stop_ = true;
    thread_.join();
  }
  bool failed() const { return failed_; }
  int runs() const { return runs_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> runs_{0};
  std::thread thread_;
};

int64_t relayed_bytes() {
  const auto& c = zelpor::core::engine_counters();
  return c.load(zelpor::core::kTxBytes) + c.load(zelpor::core::kRxBytes);
}

void BM_StatsJsonIdleSession(benchmark::State& state) {
  if (!bed().started) {
    state.SkipWithError("engine did not start");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(take(GetStatsJson()));
}
BENCHMARK(BM_StatsJsonIdleSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StatsJsonDuring16SessionRelay(benchmark::State& state) {
  if (!bed().started) {
    state.SkipWithError("engine did not start");
    return;
  }
  Traffic traffic(bed().port);
  const int64_t before = relayed_bytes();
  while (relayed_bytes() - before < (64 << 20) && !traffic.failed()) std::this_thread::sleep_for(10ms);
  const int64_t at_start = relayed_bytes();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(take(GetStatsJson()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (traffic.failed()) state.SkipWithError("a client run failed");
  state.counters["relay_MiBps"] = double(relayed_bytes() - at_start) / (1 << 20) / seconds;
}
BENCHMARK(BM_StatsJsonDuring16SessionRelay)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

}  // namespace
