#include "runtime/sync.h"

#include <thread>
#include <vector>

#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "runtime_fixture.h"

namespace zelpor::rt::testing {
namespace {

TEST_F(RuntimeTest, MutexExcludesAcrossWorkers) {
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic
  TaskSet set(ex());
  for (int t = 0; t < 8; ++t)
    set.spawn(owned([&]() -> Task<void> {
      for (int i = 0; i < 2000; ++i) {
        auto guard = co_await mutex.lock();
        long seen = counter;
        if (i % 100 == 0) co_await sleep_for(std::chrono::microseconds(1));
        counter = seen + 1;
      }
    }));
  EXPECT_TRUE(run(set.join_all(30s)));
  EXPECT_EQ(counter, 8 * 2000);
}

TEST_F(RuntimeTest, MutexServesWaitersInArrivalOrder) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<int> order;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(spawn(ex(), owned([&, i]() -> Task<void> {
                              auto guard = co_await mutex.lock();
                              order.push_back(i);
                            })));
    while (mutex.waiting() != static_cast<size_t>(i + 1)) std::this_thread::sleep_for(100us);
  }
  held->unlock();
  for (auto& w : waiters) run(w.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST_F(RuntimeTest, MutexLockCancelledWhileQueuedLeavesTheQueue) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto r = run(timeout(5ms, mutex.lock()));
  EXPECT_FALSE(r.ok());
  held->unlock();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Locks that time out at the moment the lock is handed to them: the lock is
// never lost, so a final lock always succeeds.
TEST_F(RuntimeTest, MutexLockRacingCancelNeverLosesTheLock) {
  AsyncMutex mutex;
  TaskSet set(ex());
  for (int t = 0; t < 8; ++t)
    set.spawn(owned([&, t]() -> Task<void> {
      for (int i = 0; i < 300; ++i) {
        auto r = co_await timeout(std::chrono::microseconds((i + t) % 7), mutex.lock());
        if (r.ok()) co_await sleep_for(std::chrono::microseconds(i % 3));
      }
    }));
  EXPECT_TRUE(run(set.join_all(30s)));
  auto last = run(timeout(1s, mutex.lock()));
  EXPECT_TRUE(last.ok());
}

TEST_F(RuntimeTest, NotifyWakesOnlyWaitersRegisteredBeforeIt) {
  Notify notify;
  auto early = notify.notified();  // registered now, awaited later
  notify.notify_all();
  auto late = notify.notified();
  EXPECT_TRUE(run(timeout(1s, std::move(early))).ok());
  EXPECT_FALSE(run(timeout(5ms, std::move(late))).ok());
}

TEST_F(RuntimeTest, NotifyWakesEveryWaiter) {
  Notify notify;
  std::atomic<int> woken{0};
  TaskSet set(ex());
  std::vector<Task<void>> waits;
  for (int i = 0; i < 10; ++i)
    set.spawn(owned([&, n = std::make_shared<Task<void>>(notify.notified())]() -> Task<void> {
      co_await std::move(*n);
      ++woken;
    }));
  std::thread([&] { notify.notify_all(); }).join();
  EXPECT_TRUE(run(set.join_all(5s)));
  EXPECT_EQ(woken.load(), 10);
}

TEST_F(RuntimeTest, NotifyRacingCancelLeavesNoStrayWaiter) {
  Notify notify;
  std::atomic<int> woken{0}, timed_out{0};
  TaskSet set(ex());
  for (int t = 0; t < 8; ++t)
    set.spawn(owned([&, t]() -> Task<void> {
      for (int i = 0; i < 300; ++i) {
        auto r = co_await timeout(std::chrono::microseconds((i * 7 + t) % 11), notify.notified());
        (r.ok() ? woken : timed_out)++;
      }
    }));
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop) {
      notify.notify_all();
      std::this_thread::sleep_for(std::chrono::microseconds(5));
    }
  });
  EXPECT_TRUE(run(set.join_all(30s)));
  stop = true;
  notifier.join();
  EXPECT_EQ(woken + timed_out, 8 * 300);
}

TEST_F(RuntimeTest, NotifyDestroyedWakesWaitersAsCancelled) {
  auto notify = std::make_unique<Notify>();
  auto handle = spawn(ex(), notify->notified());
  std::this_thread::sleep_for(5ms);
  notify.reset();
  EXPECT_FALSE(run(handle.join()).has_value());
  // A wait made before the destruction that starts only after it ends too.
  notify = std::make_unique<Notify>();
  auto late = notify->notified();
  notify.reset();
  EXPECT_FALSE(run(spawn(ex(), std::move(late)).join()).has_value());
}

TEST_F(RuntimeTest, SemaphoreHandsOutItsPermits) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = run(sem.acquire());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_FALSE(sem.try_acquire());
  auto waiter = spawn(ex(), sem.acquire());
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(waiter.is_finished());
  a.reset();  // goes straight to the waiter
  auto got = run(waiter.join());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(sem.available(), 0u);
  got->reset();
  EXPECT_EQ(sem.available(), 1u);
  sem.add_permits(3);
  EXPECT_EQ(sem.available(), 4u);
  b->forget();
  EXPECT_EQ(sem.available(), 4u);
}

TEST_F(RuntimeTest, ClosedSemaphoreFailsWaitersAndLaterAcquires) {
  Semaphore sem(0);
  auto waiter = spawn(ex(), sem.acquire());
  std::this_thread::sleep_for(5ms);
  sem.close();
  auto got = run(waiter.join());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(sem.is_closed());
  EXPECT_FALSE(run(sem.acquire()).has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
}

TEST_F(RuntimeTest, SemaphoreAcquireRacingCancelNeverLosesAPermit) {
  Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<bool> over{false};
  TaskSet set(ex());
  for (int t = 0; t < 8; ++t)
    set.spawn(owned([&, t]() -> Task<void> {
      for (int i = 0; i < 300; ++i) {
        auto r = co_await timeout(std::chrono::microseconds((i + 3 * t) % 9), sem.acquire());
        if (r.ok() && r.value()) {
          if (++inside > 3) over = true;
          co_await sleep_for(std::chrono::microseconds(i % 4));
          --inside;
        }
      }
    }));
  EXPECT_TRUE(run(set.join_all(30s)));
  EXPECT_FALSE(over.load());
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace zelpor::rt::testing
