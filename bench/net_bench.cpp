// Network intelligence: dial-budget admission, resolver cache hits and
// candidate ranking.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "net/budget.h"
#include "net/dns.h"
#include "net/learned_state.h"
#include "net/route_scores.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/sync.h"

namespace {

using namespace zelpor;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Built on the first call and shared by both budget benchmarks. The pointer is never deleted, so
// the runtime's destructor does not run during static destruction at exit.
rt::Runtime& bench_runtime() {
  static auto* runtime = new rt::Runtime(rt::RuntimeOptions{.workers = 4, .thread_name = "bench-rt"});
  return *runtime;
}

// Acquire and drop one slot at a time; nobody else asks.
void BM_BudgetAcquireReleaseUncontended(benchmark::State& state) {
  auto budget = net::DialBudget::create(bench_runtime().executor());
  // Both limits are 2^30 while the loop below holds one permit at a time, so the limits are never
  // reached.
  budget->set_fixed_limits(net::DialLimits{1u << 30, 1u << 30});
  // The timing loop runs inside one coroutine, so entering the runtime is not paid on each
  // iteration.
  bench_runtime().block_on([&]() -> rt::Task<void> {
    for (auto _ : state) {
      auto permit = co_await budget->acquire(net::DialFlowClass::UserFlow);
      benchmark::DoNotOptimize(permit.ok());
    }
  }());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BudgetAcquireReleaseUncontended)->UseRealTime();

// 100 user-flow requests at once under an establishment limit of 10; each
// holds its slot across one scheduling round. Time per batch of 100.
void BM_BudgetHundredUserFlowsLimitTen(benchmark::State& state) {
  auto budget = net::DialBudget::create(bench_runtime().executor());
  budget->set_fixed_limits(net::DialLimits{10, 6});
  const auto ex = bench_runtime().executor();
  for (auto _ : state) {
    // Here block_on sits inside the timed loop, so spawning and joining the 100 flows count
    // towards each batch.
    bench_runtime().block_on([&]() -> rt::Task<void> {
      std::vector<rt::JoinHandle<void>> flows;
      flows.reserve(100);
      for (int i = 0; i < 100; ++i) {
        // The budget is passed as an argument because the coroutine frame keeps its own copy of a
        // parameter. A capture would live in the temporary closure, which is gone once push_back
        // returns, while the flow may still be running.
        flows.push_back(rt::spawn(ex, [](std::shared_ptr<net::DialBudget> b) -> rt::Task<void> {
          auto permit = co_await b->acquire(net::DialFlowClass::UserFlow);
          auto executor = co_await boost::asio::this_coro::executor;
          // Suspends with the permit still in scope, so other flows can ask while this slot is
          // taken.
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }(budget)));
      }
      for (auto& f : flows) co_await f.join();
    }());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_BudgetHundredUserFlowsLimitTen)->UseRealTime();

// A valid cache entry read by 1 and 8 threads at once.
void BM_ResolverCacheHit(benchmark::State& state) {
  // Static, so that all benchmark threads read the same cache.
  static net::ResolverCache cache;
  const auto now = net::ResolverCache::Clock::now();
  // Only thread 0 stores; the benchmark library holds every thread at the start of the timed loop,
  // so the entries exist before any lookup.
  if (state.thread_index() == 0) {
    for (int i = 0; i < 64; ++i)
      cache.store(fmt::format("host{}.test", i), {make_address("192.0.2.1"), make_address("192.0.2.2")}, 1,
                  now);
  }
  const std::string host = fmt::format("host{}.test", state.thread_index() % 64);
  for (auto _ : state) {
    auto hit = cache.lookup(host, 1, now);
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolverCacheHit)->Threads(1)->Threads(8)->UseRealTime();

// Ranking a mixed candidate list with a score entry for the key.
void BM_RankRouteCandidates(benchmark::State& state) {
  net::learned_state().reset_route_state();
  std::vector<tcp::endpoint> candidates;
  for (int64_t i = 0; i < state.range(0); ++i) {
    candidates.emplace_back(i % 2 == 0 ? make_address(fmt::format("104.16.{}.{}", i, i + 1))
                                       : make_address(fmt::format("2606:4700::{:x}", i + 1)),
                            443);
  }
  // The key matches the ranking call below, but this address is not among the candidates.
  net::record_route_outcome(1, "relay.example", make_address("2001:db8::1"), net::EstablishmentStage::Tcp);
  net::rotation_counters().address = 3;
  for (auto _ : state) {
    auto ranked = net::rank_route_candidates(1, "relay.example", candidates);
    benchmark::DoNotOptimize(ranked.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RankRouteCandidates)->Arg(4)->Arg(16);

}  // namespace
