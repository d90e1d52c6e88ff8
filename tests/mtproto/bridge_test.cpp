// Activity tracking and the relay's I/O helpers: the idle rule, the
// idle-checked read, the deadline-and-cancel wrapper and the counter helper.
#include <gtest/gtest.h>

#include <chrono>

#include "core/counters.h"
#include "mtproto/bridge.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "runtime/spawn.h"

namespace zelpor::mtproto {
namespace {

using namespace std::chrono_literals;

// A tunnel transport that is never used: the tracker only reads the
// tunnel's closed flag.
class UnusedTransport final : public ws::Transport {
 public:
  ws::Task<rt::Result<std::size_t, rt::IoError>> read_some(boost::asio::mutable_buffer) override {
    co_return std::size_t{0};
  }
  ws::Task<rt::Status<rt::IoError>> write_all(std::span<const boost::asio::const_buffer>) override {
    co_return rt::ok_status;
  }
  ws::Task<rt::Status<rt::IoError>> shutdown() override { co_return rt::ok_status; }
};

// Runs coroutines to their end from a plain test body, on two workers, with uplinks that need no
// network.
class BridgeTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  // Each call gives a new stream, because mark_closed() has no undo here and would carry over into
  // the next case.
  ws::WsStreamPtr make_uplink() {
    return std::make_shared<ws::WsStream>(std::make_unique<UnusedTransport>(), ws::BufferedReader{}, "relay.test",
                                          "");
  }
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
};

// One row of the rule table; elapsed counts from the creation of the tracker and profile_limit is
// in seconds.
struct VerdictCase {
  const char* name;
  bool touched;
  bool uplink_closed;
  std::chrono::seconds elapsed;
  uint64_t profile_limit;
  IdleVerdict expected;
};

TEST_F(BridgeTest, IdleVerdictFollowsTheRuleTable) {
  const VerdictCase cases[] = {
      {"fresh relay", false, false, 0s, 1800, IdleVerdict::Continue},
      {"just under the default limit", false, false, 1799s, 1800, IdleVerdict::Continue},
      {"at the default limit", false, false, 1800s, 1800, IdleVerdict::TimedOut},
      {"cellular limit", false, false, 900s, 900, IdleVerdict::TimedOut},
      {"uplink closed wins over a live relay", false, true, 0s, 1800, IdleVerdict::UplinkClosed},
      {"half-closed, under 300 s", true, false, 299s, 1800, IdleVerdict::Continue},
      {"half-closed, at 300 s despite a longer profile limit", true, false, 300s, 1800, IdleVerdict::TimedOut},
      {"half-closed ignores a closed uplink", true, true, 10s, 1800, IdleVerdict::Continue},
      {"half-closed keeps 300 s under a shorter profile limit", true, false, 200s, 100, IdleVerdict::Continue},
  };
  for (const auto& c : cases) {
    auto uplink = make_uplink();
    auto tracker = ActivityTracker::create(uplink);
    // Must come before the verdict: a touched tracker follows the 300 s rule, so the row with a
    // closed uplink at 10 s continues, while an untouched one reports UplinkClosed at 0 s.
    if (c.touched) tracker->touch();
    if (c.uplink_closed) uplink->mark_closed();
    // With 100 ms added, the 900 s row is judged at 900.1 s or slightly less and times out, and
    // the 299 s row at about 299.1 s continues.
    const auto now = rt::Clock::now() + c.elapsed + 100ms;
    EXPECT_EQ(tracker->idle_verdict_at(now, c.profile_limit), c.expected) << c.name;
  }
}

TEST_F(BridgeTest, StampRestartsTheIdleClock) {
  auto tracker = ActivityTracker::create(make_uplink());
  const auto later = rt::Clock::now() + 1000s;
  EXPECT_EQ(tracker->idle_verdict_at(later, 900), IdleVerdict::TimedOut);
  tracker->stamp();
  EXPECT_EQ(tracker->idle_verdict_at(rt::Clock::now() + 899s, 900), IdleVerdict::Continue);
}

// Sleeps for an hour, far beyond the tests' time limits, so a result that comes sooner was made by
// the wrapper around it.
rt::Task<int> never_completes() {
  co_await rt::sleep_for(1h);
  co_return 1;
}

rt::Task<int> completes_after(std::chrono::milliseconds delay, int value) {
  co_await rt::sleep_for(delay);
  co_return value;
}

TEST_F(BridgeTest, IdleReadEndsWithConnectionResetWhenTheUplinkIsMarkedClosed) {
  auto uplink = make_uplink();
  auto tracker = ActivityTracker::create(uplink);
  const auto start = rt::Clock::now();
  auto result = run([&]() -> rt::Task<rt::Result<int, rt::IoError>> {
    // The pointer is passed by value, so the coroutine frame owns a reference for the whole of its
    // sleep.
    auto closer = [](ws::WsStreamPtr u) -> rt::Task<void> {
      co_await rt::sleep_for(200ms);
      u->mark_closed();
    };
    auto ex = co_await rt::current_executor();
    auto h = rt::spawn(ex, closer(uplink));
    // The token is a fresh one that nobody cancels and the read does not finish, which leaves the
    // closed flag as the cause of the end.
    auto r = co_await bridge_read_with_idle(never_completes(), tracker, rt::CancellationToken{});
    // Joined before the result is returned, so the helper task does not outlive the objects of
    // this test.
    co_await h.join();
    co_return r;
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, rt::IoErrorKind::ConnectionReset);
  // The flag is set after 200 ms; the rest of the 3 s is room for the waiting read to notice it.
  EXPECT_LT(rt::Clock::now() - start, 3s);
}

TEST_F(BridgeTest, IdleReadReturnsTheReadsOwnResultAndKeepsWaitingWhileActive) {
  auto tracker = ActivityTracker::create(make_uplink());
  // A wait of 1.5 s is far below the idle limits in the table and the uplink stays open, so the
  // read must run to its end and hand back its own 42.
  auto result = run(bridge_read_with_idle(completes_after(1500ms, 42), tracker, rt::CancellationToken{}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
}

TEST_F(BridgeTest, IdleReadEndsWithInterruptedWhenTheTokenIsCancelled) {
  auto tracker = ActivityTracker::create(make_uplink());
  rt::CancellationToken token;
  auto result = run([&]() -> rt::Task<rt::Result<int, rt::IoError>> {
    auto canceller = [](rt::CancellationToken t) -> rt::Task<void> {
      co_await rt::sleep_for(100ms);
      t.cancel();
    };
    auto h = rt::spawn(co_await rt::current_executor(), canceller(token));
    // The canceller works on a copy of the token, so this also relies on copies sharing one
    // cancelled state. The uplink is open, so Interrupted can come only from the token.
    auto r = co_await bridge_read_with_idle(never_completes(), tracker, token);
    co_await h.join();
    co_return r;
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, rt::IoErrorKind::Interrupted);
}

TEST_F(BridgeTest, DeadlineWrapperOutcomes) {
  bool ran = false;
  // Captures ran by reference, which is sound because the lambda and the flag both outlive the
  // run() calls. Each call of marks() makes a separate task.
  auto marks = [&]() -> rt::Task<int> {
    ran = true;
    co_return 7;
  };
  rt::CancellationToken cancelled;
  cancelled.cancel();
  // The task object is made before the wrapper looks at the token, but its body must not start.
  // That is why ran is checked and not only the error kind.
  auto interrupted = run(with_deadline_or_cancel(1s, cancelled, marks()));
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().kind, rt::IoErrorKind::Interrupted);
  EXPECT_FALSE(ran) << "a cancelled token must not run the operation";

  // The token stays uncancelled and the operation needs an hour, so the 50 ms deadline decides and
  // the kind is TimedOut, not Interrupted.
  auto timed_out = run(with_deadline_or_cancel(50ms, rt::CancellationToken{}, never_completes()));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, rt::IoErrorKind::TimedOut);

  auto done = run(with_deadline_or_cancel(1s, rt::CancellationToken{}, marks()));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 7);
}

TEST(ActiveConns, DecrementNeverGoesBelowZero) {
  auto& counters = core::engine_counters();
  // Sets a known start in the process-wide counters: the first decrement goes from 1 to 0, and the
  // second finds 0 and must leave it there.
  counters.store(core::kActiveConns, 1);
  decrement_active_conns();
  EXPECT_EQ(counters.load(core::kActiveConns), 0);
  decrement_active_conns();
  EXPECT_EQ(counters.load(core::kActiveConns), 0);
}

}  // namespace
}  // namespace zelpor::mtproto
