#include <dirent.h>
#include <pthread.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "runtime/spawn.h"
#include "runtime/time.h"
#include "runtime_fixture.h"

namespace zelpor::rt::testing {
namespace {

TEST(WorkerCount, ClampsDetectedCountToFourThroughEight) {
  struct Case {
    std::optional<unsigned> detected;
    unsigned workers;
  };
  for (auto [detected, workers] : {Case{std::nullopt, 4}, Case{1, 4}, Case{2, 4}, Case{4, 4}, Case{5, 5},
                                   Case{8, 8}, Case{12, 8}, Case{16, 8}, Case{0, 4}}) {
    EXPECT_EQ(clamp_worker_count(detected), workers) << detected.value_or(99);
  }
}

TEST(WorkerCount, DetectsTheProcessorsThisProcessMayUse) {
  auto detected = detect_processor_count();
  ASSERT_TRUE(detected.has_value());
  EXPECT_GE(*detected, 1u);
  EXPECT_LE(*detected, std::thread::hardware_concurrency());
}

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST_F(RuntimeTest, TasksRunOnNamedWorkerThreads) {
  std::string name = run([]() -> Task<std::string> { co_return current_thread_name(); }());
  EXPECT_EQ(name, "zelpor-rt");
  EXPECT_EQ(rt.workers(), 4u);
  EXPECT_FALSE(rt.on_worker_thread());
}

TEST_F(RuntimeTest, BlockOnReturnsTheResultOrNothingForVoid) {
  EXPECT_EQ(run([]() -> Task<int> { co_return 42; }()), 42);
  bool ran = false;
  run([&]() -> Task<void> {
    co_await sleep_for(1ms);
    ran = true;
  }());
  EXPECT_TRUE(ran);
}

TEST_F(RuntimeTest, RunBlockingRunsOnBlockingThreadAndResumesOnWorker) {
  auto [blocking_name, resumed_name, value] = run([&]() -> Task<std::tuple<std::string, std::string, int>> {
    std::string inside;
    int v = co_await rt.run_blocking([&] {
      inside = current_thread_name();
      return 7;
    });
    co_return std::tuple{inside, current_thread_name(), v};
  }());
  EXPECT_EQ(blocking_name, "zelpor-blocking");
  EXPECT_EQ(resumed_name, "zelpor-rt");
  EXPECT_EQ(value, 7);
}

TEST(RuntimeBlocking, PoolNeverExceedsItsThreadCap) {
  Runtime rt(RuntimeOptions{.workers = 2, .max_blocking_threads = 2});
  std::atomic<int> running{0}, peak{0};
  TaskSet set(rt.executor());
  for (int i = 0; i < 6; ++i)
    set.spawn(owned([&]() -> Task<void> {
      co_await rt.run_blocking([&] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
      });
    }));
  EXPECT_TRUE(rt.block_on(set.join_all(10s)));
  EXPECT_EQ(peak.load(), 2);
}

TEST_F(RuntimeTest, CancelledRunBlockingStopsWaitingAndTheJobStillEnds) {
  std::atomic<bool> job_done{false};
  auto result = run(timeout(10ms, rt.run_blocking([&] {
    std::this_thread::sleep_for(100ms);
    job_done = true;
    return 1;
  })));
  EXPECT_FALSE(result.ok());
  EXPECT_FALSE(job_done.load());
  for (int i = 0; i < 100 && !job_done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(job_done.load());
}

}  // namespace
}  // namespace zelpor::rt::testing
