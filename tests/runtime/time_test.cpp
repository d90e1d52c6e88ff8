#include "runtime/time.h"

#include <vector>

#include "runtime/channel.h"
#include "runtime_fixture.h"

namespace zelpor::rt::testing {
namespace {

TEST_F(RuntimeTest, SleepWaitsAtLeastItsDuration) {
  auto start = Clock::now();
  run(sleep_for(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  start = Clock::now();
  run(sleep_until(start + 20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST_F(RuntimeTest, IntervalTicksAtOnceThenOnSchedule) {
  auto offsets = run([&]() -> Task<std::vector<Clock::duration>> {
    Interval interval(co_await current_executor(), 20ms);
    auto start = Clock::now();
    std::vector<Clock::duration> seen;
    for (int i = 0; i < 3; ++i) {
      co_await interval.tick();
      seen.push_back(Clock::now() - start);
    }
    co_return seen;
  }());
  ASSERT_EQ(offsets.size(), 3u);
  EXPECT_LT(offsets[0], 15ms);
  EXPECT_GE(offsets[1], 20ms);
  EXPECT_GE(offsets[2], 40ms);
}

TEST_F(RuntimeTest, IntervalSkipsMissedTicksInsteadOfBursting) {
  auto gaps = run([&]() -> Task<std::vector<Clock::duration>> {
    Interval interval(co_await current_executor(), 20ms);
    co_await interval.tick();
    co_await sleep_for(75ms);  // misses the ticks at 20, 40 and 60 ms
    auto late = Clock::now();
    co_await interval.tick();  // the late tick completes at once
    auto first = Clock::now() - late;
    co_await interval.tick();  // then the next points of the schedule
    co_await interval.tick();
    auto third = Clock::now() - late;
    co_return std::vector{first, third};
  }());
  EXPECT_LT(gaps[0], 10ms);
  // A burst would hand out the three missed ticks at once; on the schedule
  // the third tick waits for the second point after the late one, which is
  // more than one period away (timers never fire early).
  EXPECT_GT(gaps[1], 20ms);
}

TEST_F(RuntimeTest, TimeoutReturnsTheResultOfAFastTask) {
  auto r = run(timeout(1s, []() -> Task<int> { co_return 5; }()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 5);
  auto v = run(timeout(1s, sleep_for(1ms)));
  EXPECT_TRUE(v.ok());
}

TEST_F(RuntimeTest, TimeoutCancelsASlowTaskAndCleansItUp) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto r = run([&]() -> Task<bool> {
    // The task is made outside the co_await expression: GCC 12 may destroy
    // a capturing lambda temporary of such an expression twice.
    auto slow = owned([dropped]() -> Task<int> {
      DropFlag guard(dropped);
      co_await sleep_for(10s);
      co_return 1;
    });
    auto result = co_await timeout(10ms, std::move(slow));
    EXPECT_FALSE(result.ok());
    co_return dropped->load();
  }());
  EXPECT_TRUE(r);
}

// A value sent at the instant the time-out fires is either returned or left
// in the channel; it is never lost.
TEST_F(RuntimeTest, TimeoutRacingCompletionNeverDropsAValue) {
  BoundedChannel<int> ch(1000);
  constexpr int kRounds = 300;
  int received = 0;
  run([&]() -> Task<void> {
    auto executor = co_await current_executor();
    for (int i = 0; i < kRounds; ++i) {
      boost::asio::post(executor, [ch, i]() mutable { ch.try_send(i); });
      auto r = co_await timeout(std::chrono::microseconds(i % 20), ch.recv());
      if (r.ok() && r.value()) ++received;
    }
    co_await sleep_for(5ms);
  }());
  int left = 0;
  while (ch.try_recv()) ++left;
  EXPECT_EQ(received + left, kRounds);
}

TEST_F(RuntimeTest, TimeoutAtEndsAtItsDeadline) {
  auto fast = run(timeout_at(Clock::now() + 1s, []() -> Task<int> { co_return 5; }()));
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(fast.value(), 5);
  const auto start = Clock::now();
  auto past = run(timeout_at(start - 1s, sleep_for(10s)));
  EXPECT_FALSE(past.ok()) << "a deadline already past leaves no time to wait";
  auto near = run(timeout_at(Clock::now() + 20ms, sleep_for(10s)));
  EXPECT_FALSE(near.ok());
  EXPECT_GE(Clock::now() - start, 20ms);
}

Task<int> never_completes() {
  co_await sleep_for(1h);
  co_return 1;
}

TEST_F(RuntimeTest, DeadlineOrCancelOutcomes) {
  bool ran = false;
  auto marks = [&]() -> Task<int> {
    ran = true;
    co_return 7;
  };
  CancellationToken cancelled;
  cancelled.cancel();
  auto interrupted = run(with_deadline_or_cancel(1s, cancelled, marks()));
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().kind, IoErrorKind::Interrupted);
  EXPECT_FALSE(ran) << "a cancelled token must not run the operation";

  auto timed_out = run(with_deadline_or_cancel(50ms, CancellationToken{}, never_completes()));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, IoErrorKind::TimedOut);

  auto done = run(with_deadline_or_cancel(1s, CancellationToken{}, marks()));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 7);
}

}  // namespace
}  // namespace zelpor::rt::testing
