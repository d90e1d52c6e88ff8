#include "runtime/spawn.h"

#include <thread>

#include "runtime/sync.h"
#include "runtime/time.h"
#include "runtime_fixture.h"

namespace zelpor::rt::testing {
namespace {

TEST_F(RuntimeTest, JoinReturnsTheTaskResult) {
  auto handle = spawn(ex(), []() -> Task<int> { co_return 3; }());
  auto r = run(handle.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(run(handle.join()).has_value());  // the result went to the first join
}

TEST_F(RuntimeTest, AbortEndsAWaitingTaskAndJoinSeesNothing) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn(ex(), owned([dropped]() -> Task<int> {
                        DropFlag guard(dropped);
                        co_await sleep_for(10s);
                        co_return 1;
                      }));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(handle.is_finished());
  std::thread([handle] { handle.abort(); }).join();
  EXPECT_FALSE(run(handle.join()).has_value());
  EXPECT_TRUE(dropped->load());
}

TEST_F(RuntimeTest, AbortAfterTheEndKeepsTheResult) {
  auto handle = spawn(ex(), []() -> Task<int> { co_return 4; }());
  while (!handle.is_finished()) std::this_thread::sleep_for(1ms);
  handle.abort();
  EXPECT_EQ(run(handle.join()).value_or(0), 4);
}

TEST_F(RuntimeTest, DroppingTheHandleDetachesTheTask) {
  auto done = std::make_shared<Notify>();
  std::atomic<bool> ran{false};
  auto waiter = done->notified();
  {
    auto handle = spawn(ex(), owned([&, done]() -> Task<void> {
                          co_await sleep_for(5ms);
                          ran = true;
                          done->notify_all();
                        }));
  }
  run(std::move(waiter));
  EXPECT_TRUE(ran.load());
}

TEST_F(RuntimeTest, SpawnDetachedRuns) {
  Notify done;
  auto waiter = done.notified();
  spawn_detached(ex(), owned([&]() -> Task<void> {
                   done.notify_all();
                   co_return;
                 }));
  run(std::move(waiter));
}

TEST_F(RuntimeTest, TaskSetForgetsFinishedTasks) {
  TaskSet set(ex());
  for (int i = 0; i < 50; ++i) set.spawn(sleep_for(std::chrono::milliseconds(i % 5)));
  EXPECT_TRUE(run(set.join_all(5s)));
  EXPECT_EQ(set.size(), 0u);
}

TEST_F(RuntimeTest, TaskSetJoinGivesUpAtTheLimit) {
  TaskSet set(ex());
  set.spawn(sleep_for(10s));
  EXPECT_FALSE(run(set.join_all(10ms)));
  EXPECT_EQ(set.size(), 1u);
  set.abort_all();
  EXPECT_TRUE(run(set.join_all(5s)));
}

TEST_F(RuntimeTest, TaskSetAbortDuringJoinEndsTheJoin) {
  TaskSet set(ex());
  auto dropped = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 20; ++i)
    set.spawn(owned([dropped]() -> Task<void> {
      struct Count {
        std::shared_ptr<std::atomic<int>> n;
        ~Count() { ++*n; }
      } count{dropped};
      co_await sleep_for(10s);
    }));
  auto joiner = spawn(ex(), set.join_all(10s));
  std::this_thread::sleep_for(5ms);
  set.abort_all();
  auto joined = run(joiner.join());
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(*joined);
  EXPECT_EQ(dropped->load(), 20);
}

// A task of the set that hands its work over to a new task of the set and
// ends: the set is not empty until the new task has ended, and aborting the
// set reaches it; a hand-over that comes after the set has gone still runs.
TEST_F(RuntimeTest, TaskSetSpawnerHandsWorkOverWithinTheSet) {
  auto handed = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    TaskSet set(ex());
    set.spawn([](TaskSetSpawner spawner, Executor loop, std::shared_ptr<std::atomic<bool>> handed,
                 std::shared_ptr<std::atomic<bool>> dropped) -> Task<void> {
      spawner.spawn_on(loop,
                       [](std::shared_ptr<std::atomic<bool>> handed,
                          std::shared_ptr<std::atomic<bool>> dropped) -> Task<void> {
                         DropFlag guard(dropped);
                         handed->store(true);
                         co_await sleep_for(10s);
                       }(handed, dropped));
      co_return;
    }(set.spawner(), ex(), handed, dropped));
    EXPECT_FALSE(run(set.join_all(100ms))) << "the handed-over task is still in the set";
    EXPECT_TRUE(handed->load());
    EXPECT_EQ(set.size(), 1u);
    set.abort_all();
    EXPECT_TRUE(run(set.join_all(5s)));
    EXPECT_TRUE(dropped->load());
  }

  TaskSetSpawner late;
  {
    TaskSet gone(ex());
    late = gone.spawner();
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  late.spawn_on(ex(), [](std::shared_ptr<std::atomic<bool>> ran) -> Task<void> {
    ran->store(true);
    co_return;
  }(ran));
  for (int i = 0; i < 5000 && !ran->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran->load());
}

TEST_F(RuntimeTest, TaskSetAbortRacingSpawnMissesNoTask) {
  for (int round = 0; round < 20; ++round) {
    TaskSet set(ex());
    std::thread spawner([&] {
      for (int i = 0; i < 50; ++i) set.spawn(sleep_for(10s));
    });
    for (int i = 0; i < 20; ++i) set.abort_all();
    spawner.join();
    set.abort_all();
    EXPECT_TRUE(run(set.join_all(5s)));
  }
}

TEST_F(RuntimeTest, DestroyingATaskSetAbortsItsTasks) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    TaskSet set(ex());
    set.spawn(owned([dropped]() -> Task<void> {
      DropFlag guard(dropped);
      co_await sleep_for(10s);
    }));
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 500 && !dropped->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(dropped->load());
}

}  // namespace
}  // namespace zelpor::rt::testing
