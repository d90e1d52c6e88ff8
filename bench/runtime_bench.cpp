// Runtime costs: spawning, timers, cross-thread wake-ups, select and locks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/sync.h"
#include "runtime/time.h"

namespace {

using namespace zelpor::rt;
using Clock = std::chrono::steady_clock;

// Built on the first call and shared by all the benchmarks below, so thread start-up is paid once
// and not in each case. The runtime is deliberately left undeleted: its four workers are never
// torn down during static destruction.
Runtime& bench_runtime() {
  static Runtime* rt = new Runtime(RuntimeOptions{.workers = 4});
  return *rt;
}

Task<int> tiny(int v) { co_return v; }

// Spawn a batch of tasks and join them all: tasks per second.
void BM_SpawnJoin(benchmark::State& state) {
  auto& rt = bench_runtime();
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    long sum = rt.block_on([](Executor ex, int n) -> Task<long> {
      std::vector<JoinHandle<int>> handles;
      handles.reserve(n);
      // All tasks are spawned before the first join, so they can overlap on the workers. The
      // lambda takes the executor and count as parameters, which are copied into the coroutine
      // frame.
      for (int i = 0; i < n; ++i) handles.push_back(spawn(ex, tiny(i)));
      long total = 0;
      // Joins run in spawn order, and a join without a value adds 0. For a batch of 1000 the full
      // sum is 0 + 1 + ... + 999 = 499500.
      for (auto& h : handles) total += (co_await h.join()).value_or(0);
      co_return total;
    }(rt.executor(), batch));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
// Wall time is used because the work runs on the runtime's threads, which the CPU time of the
// benchmark thread would not cover.
BENCHMARK(BM_SpawnJoin)->Arg(1000)->UseRealTime();

// Many tasks each sleeping a zero-length timer in a loop: timer waits per second.
void BM_TimerThroughput(benchmark::State& state) {
  auto& rt = bench_runtime();
  const int tasks = static_cast<int>(state.range(0));
  constexpr int kWaits = 100;
  for (auto _ : state) {
    rt.block_on([](Executor ex, int n) -> Task<void> {
      TaskSet set(ex);
      // The spawned lambda must stay free of captures: its closure object dies at the end of the
      // statement, while the coroutine may still be running. kWaits is a constant, so it needs no
      // capture.
      for (int i = 0; i < n; ++i)
        set.spawn([]() -> Task<void> {
          for (int k = 0; k < kWaits; ++k) co_await sleep_for(Clock::duration::zero());
        }());
      co_await set.join_all(std::chrono::minutes(1));
    }(rt.executor(), tasks));
  }
  // With 64 tasks, one iteration counts 64 * 100 = 6400 waits.
  state.SetItemsProcessed(state.iterations() * tasks * kWaits);
}
BENCHMARK(BM_TimerThroughput)->Arg(64)->UseRealTime();

// One-way wake-up latency between two tasks through a channel (ping-pong, so
// each message wakes a waiting receiver). Reports p50 and p99.
void BM_ChannelWakeLatency(benchmark::State& state) {
  auto& rt = bench_runtime();
  std::vector<double> samples;
  for (auto _ : state) {
    constexpr int kRounds = 2000;
    auto lat = rt.block_on([](Executor ex) -> Task<std::vector<double>> {
      BoundedChannel<Clock::time_point> ping(1);
      BoundedChannel<int> pong(1);
      // The echo task takes both channels by value, so its frame holds its own handles. They still
      // refer to the same channels, which is why closing ping below ends its loop.
      auto echo = spawn(
          ex, [](BoundedChannel<Clock::time_point> in, BoundedChannel<int> out) -> Task<std::vector<double>> {
            std::vector<double> seen;
            seen.reserve(kRounds);
            while (auto sent = co_await in.recv()) {
              // The stamp is taken just before the send, so the sample covers the send itself, the
              // wake-up and the resumption of the receiver.
              seen.push_back(std::chrono::duration<double, std::nano>(Clock::now() - *sent).count());
              co_await out.send(0);
            }
            co_return seen;
          }(ping, pong));
      for (int i = 0; i < kRounds; ++i) {
        co_await ping.send(Clock::now());
        // Waiting for the answer keeps one message in flight, so no sample includes time spent
        // queued behind another message.
        co_await pong.recv();
      }
      // The close has to come before the join: it makes the echo's recv() come back empty. Without
      // it the echo would wait for another message and the join would not finish.
      ping.close();
      co_return (co_await echo.join()).value_or(std::vector<double>{});
    }(rt.executor()));
    samples.insert(samples.end(), lat.begin(), lat.end());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    // Five iterations of 2000 rounds give 10000 sorted samples, so p50 is index 5000 and p99 is
    // index 9900. Both indexes stay below the size for any non-empty vector.
    state.counters["p50_ns"] = samples[samples.size() / 2];
    state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
  }
}
BENCHMARK(BM_ChannelWakeLatency)->Iterations(5)->UseRealTime();

// The same with a Notify: the waker stamps the time, the waiter measures.
// Each side registers for the other's next notification before it signals.
void BM_NotifyWakeLatency(benchmark::State& state) {
  auto& rt = bench_runtime();
  std::vector<double> samples;
  for (auto _ : state) {
    constexpr int kRounds = 2000;
    auto lat = rt.block_on([](Executor ex) -> Task<std::vector<double>> {
      Notify go, back;
      std::atomic<Clock::rep> stamp{0};
      std::vector<double> seen;
      seen.reserve(kRounds);
      // Registered before the waiter is spawned, since the waiter may signal at once from another
      // worker and that signal must find a listener.
      auto ready = back.notified();
      auto waiter = spawn(
          ex,
          [](Notify& go, Notify& back, std::atomic<Clock::rep>& stamp,
             std::vector<double>& seen) -> Task<void> {
            // The order matters: the waiter listens on go first and only then reports ready, so
            // the first stamped signal cannot come too early.
            auto next = go.notified();
            back.notify_all();
            for (int i = 0; i < kRounds; ++i) {
              co_await std::move(next);
              seen.push_back(static_cast<double>(Clock::now().time_since_epoch().count() - stamp.load()));
              // Listening again before acknowledging closes the gap between rounds. The other side
              // sends its next go as soon as it sees the acknowledgement.
              next = go.notified();
              back.notify_all();
            }
          }(go, back, stamp, seen));
      co_await std::move(ready);
      for (int i = 0; i < kRounds; ++i) {
        auto ack = back.notified();
        // The stamp is stored after registering for the answer and before signalling, so the woken
        // task reads the time of this round.
        stamp = Clock::now().time_since_epoch().count();
        go.notify_all();
        co_await std::move(ack);
      }
      // The waiter works on references to locals of this coroutine, so it must finish before they
      // go away and before seen is returned.
      co_await waiter.join();
      co_return seen;
    }(rt.executor()));
    samples.insert(samples.end(), lat.begin(), lat.end());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ns"] = samples[samples.size() / 2];
    state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
  }
}
BENCHMARK(BM_NotifyWakeLatency)->Iterations(3)->UseRealTime();

// select() of a ready branch against a pending one: selects per second.
void BM_SelectReadyBranch(benchmark::State& state) {
  auto& rt = bench_runtime();
  constexpr int kSelects = 1000;
  for (auto _ : state) {
    rt.block_on([]() -> Task<void> {
      // tiny(i) can finish at once while the sleep has an hour to go, so each pass also pays for
      // setting up a timer branch that loses.
      for (int i = 0; i < kSelects; ++i) co_await select(tiny(i), sleep_for(std::chrono::hours(1)));
    }());
  }
  state.SetItemsProcessed(state.iterations() * kSelects);
}
BENCHMARK(BM_SelectReadyBranch)->UseRealTime();

// Uncontended AsyncMutex lock and unlock inside one task.
void BM_MutexUncontended(benchmark::State& state) {
  auto& rt = bench_runtime();
  constexpr int kLocks = 10000;
  AsyncMutex mutex;
  for (auto _ : state) {
    rt.block_on([](AsyncMutex& m) -> Task<void> {
      // The guard lives for one pass of the loop, so the lock is given back before the next lock()
      // asks for it.
      for (int i = 0; i < kLocks; ++i) auto guard = co_await m.lock();
    }(mutex));
  }
  state.SetItemsProcessed(state.iterations() * kLocks);
}
BENCHMARK(BM_MutexUncontended)->UseRealTime();

}  // namespace
