// Engine-wide hot spots: counter bumps from several threads and a debug
// line while verbose logging is off.
#include <benchmark/benchmark.h>

#include "core/counters.h"
#include "core/log.h"

namespace {

void BM_CounterIncrement(benchmark::State& state) {
  auto& counters = zelpor::core::engine_counters();
  for (auto _ : state) counters.increment(zelpor::core::kTxBytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncrement)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_DisabledDebugLine(benchmark::State& state) {
  zelpor::core::set_verbose_logging(false);
  int n = 0;
  for (auto _ : state) {
    zelpor::core::log_debug("relay dc{} moved {} bytes via {}", n, n * 3, "ws");
    benchmark::DoNotOptimize(++n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledDebugLine);

}  // namespace
