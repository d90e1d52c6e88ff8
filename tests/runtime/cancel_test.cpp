/*
 * Checks how cancelling a token spreads and who notices it: copies and descendants see it, while
 * the parent and siblings do not. The tests of the tree call the tokens directly. The others start
 * coroutines on the fixture's workers and cancel from the test thread or a short-lived one,
 * covering plain waits, registered wakes and tasks wrapped in run_until_cancelled. Progress made
 * on another thread is polled for or joined, while a short fixed sleep only gives an unwanted wake
 * time to show.
 */
#include "runtime/cancel.h"

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/spawn.h"
#include "runtime/time.h"
#include "runtime_fixture.h"

namespace zelpor::rt::testing {
namespace {

TEST(CancellationTokenTree, ParentCancelReachesEveryDescendant) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();
  EXPECT_FALSE(grandchild.is_cancelled());
  root.cancel();
  // The braced list copies the tokens, so this also shows that a copy reports the state of its
  // original.
  for (auto& t : {root, child, grandchild, sibling}) EXPECT_TRUE(t.is_cancelled());
  root.cancel();                                   // idempotent
  EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
}

TEST(CancellationTokenTree, ChildCancelLeavesParentAndSiblingsAlone) {
  CancellationToken root;
  auto a = root.child_token();
  auto b = root.child_token();
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  auto copy = b;
  copy.cancel();
  EXPECT_TRUE(b.is_cancelled());
}

TEST(CancellationTokenTree, DroppedChildrenUnlinkThemselves) {
  CancellationToken root;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Locals die in reverse order, so each grandchild goes before its child. Four threads do
        // this 20000 times each against one root, so linking, unlinking and the cancel below
        // overlap.
        auto child = root.child_token();
        auto grandchild = child.child_token();
        (void)grandchild;
      }
    });
  // Cancelling while children come and go touches only live ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  root.cancel();
  for (auto& th : threads) th.join();
  auto kept = root.child_token();
  EXPECT_TRUE(kept.is_cancelled());
}

TEST_F(RuntimeTest, CancelWakesEveryWaiter) {
  CancellationToken token;
  std::atomic<int> woken{0};
  TaskSet set(ex());
  auto child = token.child_token();
  // Even turns wait on the child and odd turns on the parent, four waiters each, so one cancel of
  // the parent has to wake both groups.
  for (int i = 0; i < 8; ++i)
    set.spawn(owned([&, t = (i % 2 ? token : child)]() -> Task<void> {
      co_await t.cancelled();
      ++woken;
    }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woken.load(), 0);
  std::thread([token] { token.cancel(); }).join();
  EXPECT_TRUE(run(set.join_all(5s)));
  EXPECT_EQ(woken.load(), 8);
  run(token.cancelled());  // at once when already cancelled
}

// A wake registered on a token is posted once, to its executor, when the
// token or its parent is cancelled; at once on a token cancelled already;
// never once its registration has been dropped.
TEST_F(RuntimeTest, OnCancelWakesOnceUnlessItsRegistrationWasDropped) {
  CancellationToken root;
  auto token = root.child_token();
  std::atomic<int> woken{0}, dropped_woken{0};
  std::thread::id woke_on;
  auto kept = token.on_cancel(ex(), [&] {
    // Written before the atomic increment, so the test thread may read it without a race once it
    // has seen woken at 1.
    woke_on = std::this_thread::get_id();
    ++woken;
  });
  auto dropped = token.on_cancel(ex(), [&] { ++dropped_woken; });
  dropped.reset();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woken.load(), 0);

  std::thread::id cancelled_on;
  std::thread([&] {
    cancelled_on = std::this_thread::get_id();
    root.cancel();
  }).join();
  for (int i = 0; i < 5000 && woken.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(woken.load(), 1);
  EXPECT_NE(woke_on, cancelled_on) << "posted to the executor, not run by the canceller";
  // The token is already cancelled through its parent, so this second cancel must not post the
  // wake again.
  token.cancel();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(dropped_woken.load(), 0);

  std::atomic<bool> late{false};
  // The registration is kept in a variable while polling, because dropping it could withdraw the
  // wake.
  auto after = token.on_cancel(ex(), [&] { late = true; });
  for (int i = 0; i < 5000 && !late.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(late.load());
}

TEST_F(RuntimeTest, WaitOnTokenCanItselfBeCancelled) {
  CancellationToken token;
  auto r = run(timeout(5ms, token.cancelled()));
  EXPECT_FALSE(r.ok());
  token.cancel();
  EXPECT_TRUE(run(timeout(1s, token.cancelled())).ok());
}

TEST_F(RuntimeTest, RunUntilCancelledReturnsTheTaskResult) {
  CancellationToken token;
  auto r = run(run_until_cancelled(token, []() -> Task<int> { co_return 9; }()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 9);
}

TEST_F(RuntimeTest, RunUntilCancelledStopsAndCleansUpTheTask) {
  CancellationToken token;
  // Both flags are shared with the task, so they outlive this test body if an assertion returns
  // early.
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn(ex(), run_until_cancelled(token, owned([dropped, started]() -> Task<int> {
                                                  // The guard lives in the coroutine frame. Its flag
                                                  // can be set within the test only if the frame is
                                                  // destroyed during the ten-second sleep.
                                                  DropFlag guard(dropped);
                                                  started->store(true);
                                                  co_await sleep_for(10s);
                                                  co_return 1;
                                                })));
  // Cancel once the task runs (a token cancelled earlier never starts it).
  for (int i = 0; i < 5000 && !started->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started->load());
  token.cancel();
  auto joined = run(handle.join());
  // The outer optional says the spawned task ended normally; the inner one is empty because
  // cancellation came before a result.
  ASSERT_TRUE(joined.has_value());
  EXPECT_FALSE(joined->has_value());
  EXPECT_TRUE(dropped->load());
}

TEST_F(RuntimeTest, RunUntilCancelledDoesNotStartOnACancelledToken) {
  CancellationToken token;
  token.cancel();
  bool started = false;
  // Calling the lambda only builds the task, so the flag tells whether the body ever ran.
  auto r = run(run_until_cancelled(token, [&]() -> Task<void> {
    started = true;
    co_return;
  }()));
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace zelpor::rt::testing
