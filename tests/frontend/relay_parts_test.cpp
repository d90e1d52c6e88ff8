// The parts both relays are built from: the idle rule, the open-session
// count, the deadline-and-cancel wrapper, the client write held to its
// limit by the watch, and the debug forms of errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/counters.h"
#include "frontend/activity.h"
#include "frontend/relay.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "support/sink_stream.h"
#include "ws/transport.h"

namespace zelpor::frontend {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One row of the idle rule: the tracker's state, the time since it was made and the profile's
// limit in seconds, with the verdict they must give.
struct VerdictCase {
  const char* name;
  bool touched;
  bool uplink_closed;
  std::chrono::seconds elapsed;
  uint64_t profile_limit;
  IdleVerdict expected;
};

TEST(ActivityTracker, IdleVerdictFollowsTheRuleTable) {
  const VerdictCase cases[] = {
      {"fresh relay", false, false, 0s, 1800, IdleVerdict::Continue},
      {"just under the default limit", false, false, 1799s, 1800, IdleVerdict::Continue},
      {"at the default limit", false, false, 1800s, 1800, IdleVerdict::TimedOut},
      {"cellular limit", false, false, 900s, 900, IdleVerdict::TimedOut},
      {"uplink closed wins over a live relay", false, true, 0s, 1800, IdleVerdict::UplinkClosed},
      {"half-closed, under 300 s", true, false, 299s, 1800, IdleVerdict::Continue},
      {"half-closed, at 300 s despite a longer profile limit", true, false, 300s, 1800,
       IdleVerdict::TimedOut},
      {"half-closed ignores a closed uplink", true, true, 10s, 1800, IdleVerdict::Continue},
      {"half-closed keeps 300 s under a shorter profile limit", true, false, 200s, 100,
       IdleVerdict::Continue},
  };
  for (const auto& c : cases) {
    auto uplink = test::sink_stream("relay.test");
    auto tracker = ActivityTracker::create(uplink);
    if (c.touched) tracker->touch();
    // touch() puts the tracker under the half-closed rule: a fixed 300 s replaces the profile
    // limit, and the uplink's closed flag no longer counts. So 200 s with a limit of 100 still
    // continues.
    if (c.uplink_closed) uplink->mark_closed();
    // The clock is moved by argument, so no row waits. The extra 100 ms keeps a row at its limit
    // on the far side of it, while 1799 s becomes 1799.1 s and stays below 1800.
    const auto now = rt::Clock::now() + c.elapsed + 100ms;
    EXPECT_EQ(tracker->idle_verdict_at(now, c.profile_limit), c.expected) << c.name;
  }
}

TEST(ActivityTracker, StampRestartsTheIdleClock) {
  auto tracker = ActivityTracker::create(test::sink_stream("relay.test"));
  // A time 1000 s ahead passes the 900 s limit without any waiting.
  const auto later = rt::Clock::now() + 1000s;
  EXPECT_EQ(tracker->idle_verdict_at(later, 900), IdleVerdict::TimedOut);
  tracker->stamp();
  EXPECT_EQ(tracker->idle_verdict_at(rt::Clock::now() + 899s, 900), IdleVerdict::Continue);
}

TEST(ActiveConnection, CountsTheSessionAndNeverTakesTheCountBelowZero) {
  auto& counters = core::engine_counters();
  counters.store(core::kActiveConns, 0);
  // The counters are shared by the whole process, so the total is compared with its value before
  // the session and not with a fixed number.
  const int64_t total = counters.load(core::kConnectionsTotal);
  {
    ActiveConnection session;
    EXPECT_EQ(counters.load(core::kActiveConns), 1);
    EXPECT_EQ(counters.load(core::kConnectionsTotal), total + 1);
    // The session's destructor now finds 0 where it expects its own 1. A plain decrement would
    // leave -1, so the count must stop at zero.
    counters.store(core::kActiveConns, 0);  // a stop zeroed the counters meanwhile
  }
  EXPECT_EQ(counters.load(core::kActiveConns), 0);
}

// Gives the relay tests a running executor and real sockets, and lets a plain test body wait for a
// coroutine.
class RelayParts : public ::testing::Test {
 protected:
  // A connected pair of loopback sockets on the test runtime.
  std::pair<tcp::socket, tcp::socket> socket_pair() {
    // Port 0 lets the system pick a free port, which near then reads from local_endpoint().
    tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket near(runtime.executor());
    // This blocking connect can finish before accept is called, because the kernel completes the
    // handshake in the listen queue. One thread can therefore open both ends.
    near.connect(acceptor.local_endpoint());
    tcp::socket far(runtime.executor());
    acceptor.accept(far);
    return {std::move(near), std::move(far)};
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  // Member order matters to no other field here, but sockets made from this executor are locals of
  // the tests and so are gone before the runtime is destroyed.
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

TEST_F(RelayParts, ClientWriteCountsItsProgressAndNamesItInItsFailure) {
  auto [near, far] = socket_pair();
  PendingOp deadline;
  // An empty write succeeds at once. The same PendingOp then serves the next write, whose progress
  // is counted afresh: 100000 and not a sum over calls.
  EXPECT_TRUE(run(write_all_with_deadline(near, {}, deadline)));
  const std::vector<uint8_t> data(100000, 0x5a);
  EXPECT_TRUE(run(write_all_with_deadline(near, data, deadline)));
  EXPECT_EQ(deadline.written, data.size());
  EXPECT_FALSE(deadline.since()) << "a finished write is no longer pending";

  far.close();
  rt::Status<rt::IoError> failed = rt::ok_status;
  // The first writes after the close may still succeed, since the kernel takes bytes before it
  // learns that the peer is gone. The loop repeats until one fails, and the check after it catches
  // the case where none did.
  for (int i = 0; i < 50 && failed; ++i) failed = run(write_all_with_deadline(near, data, deadline));
  ASSERT_FALSE(failed);
  const std::string text = failed.error().to_string();
  EXPECT_TRUE(text.starts_with("bridge write stopped after ")) << text;
  // Only the total is matched, because how many bytes went out before the failure depends on the
  // socket buffers.
  EXPECT_NE(text.find("/100000 bytes: "), std::string::npos) << text;
  EXPECT_EQ(write_stopped_error(rt::IoErrorKind::TimedOut, 10, 100, "timed out").to_string(),
            "bridge write stopped after 10/100 bytes: timed out");
}

// A direction that writes far more than the socket buffers hold to a peer
// that never reads: the watch stops it once the write's limit has passed,
// with its progress kept.
TEST_F(RelayParts, WatchStopsAClientWritePastItsLimit) {
  auto [near, far] = socket_pair();
  rt::CancellationToken token;
  auto uplink = test::sink_stream("relay.test");
  // Only the client write has a limit here; the uplink send has none, so a stop can be put down to
  // the 300 ms.
  auto watch = std::make_shared<RelayWatch>(token, ActivityTracker::create(uplink),
                                            RelayLimits{.client_write = 300ms, .uplink_send = std::nullopt});
  // 64 << 20 is 67,108,864 bytes. The buffers take a part of it and the rest blocks, as far is
  // kept open but not read.
  const std::vector<uint8_t> data(64 << 20, 0x5a);
  // The coroutine holds references only, so socket, data and watch must outlive it. They do,
  // because run() returns after both tasks are joined.
  auto writer = [](tcp::socket& socket, const std::vector<uint8_t>& bytes, PendingOp& op) -> rt::Task<void> {
    (void)co_await write_all_with_deadline(socket, bytes, op);
  };
  // Stands for a quiet upstream direction. Its one-hour sleep means that the joins below return in
  // time only if the watch ends this task as well.
  auto idle = []() -> rt::Task<void> { co_await rt::sleep_for(1h); };
  const auto started = rt::Clock::now();
  run([&]() -> rt::Task<void> {
    const auto ex = co_await rt::current_executor();
    auto downstream = rt::spawn(ex, writer(near, data, watch->client_write));
    auto upstream = rt::spawn(ex, idle());
    // The watch is given both task handles, so it must start after both spawns and before the
    // joins.
    RelayWatch::start(watch, ex, uplink, upstream, downstream);
    co_await downstream.join();
    co_await upstream.join();
  }());
  EXPECT_GE(rt::Clock::now() - started, 300ms);
  EXPECT_LT(rt::Clock::now() - started, 5s);
  EXPECT_EQ(watch->stopped(), RelayStop::ClientWriteLate);
  // Some bytes went out and some did not, so the stop must leave the partial count readable while
  // total keeps the full size.
  EXPECT_GT(watch->client_write.written, 0u);
  EXPECT_LT(watch->client_write.written, data.size());
  EXPECT_EQ(watch->client_write.total, data.size());
  EXPECT_EQ(stop_error(RelayStop::ClientWriteLate).kind, rt::IoErrorKind::TimedOut);
  EXPECT_EQ(stop_error(RelayStop::Cancelled).kind, rt::IoErrorKind::Interrupted);
  EXPECT_EQ(stop_error(RelayStop::UplinkClosed).kind, rt::IoErrorKind::ConnectionReset);
}

// The idle rule applies only while an idle-checked read waits, and a
// cancelled token stops the relay at once.
TEST_F(RelayParts, WatchAppliesTheIdleRuleOnlyToWaitingIdleCheckedReads) {
  rt::CancellationToken token;
  auto uplink = test::sink_stream("relay.test");
  // Closed from the start, so the idle rule would give UplinkClosed as soon as it were applied.
  uplink->mark_closed();
  auto watch = std::make_shared<RelayWatch>(token, ActivityTracker::create(uplink));
  auto idle = []() -> rt::Task<void> { co_await rt::sleep_for(1h); };
  auto later_cancel = [](rt::CancellationToken t) -> rt::Task<void> {
    // Leaves the first watch 1.5 s in which it could act on the closed uplink. As
    // idle_checked_reads is 0 there, the cancel must be the reason that is recorded.
    co_await rt::sleep_for(1500ms);
    t.cancel();
  };
  run([&]() -> rt::Task<void> {
    const auto ex = co_await rt::current_executor();
    auto upstream = rt::spawn(ex, idle());
    auto downstream = rt::spawn(ex, idle());
    auto canceller = rt::spawn(ex, later_cancel(token));
    RelayWatch::start(watch, ex, uplink, upstream, downstream);
    co_await downstream.join();
    co_await upstream.join();
    co_await canceller.join();
  }());
  EXPECT_EQ(watch->stopped(), RelayStop::Cancelled) << "no idle-checked read was waiting";

  // The first token is already cancelled and would stop this watch too. With a fresh one, the
  // closed uplink is the only reason left to stop.
  rt::CancellationToken second;
  auto checked = std::make_shared<RelayWatch>(second, ActivityTracker::create(uplink));
  // Raised by hand to stand for one waiting idle-checked read; no real read runs in this test.
  ++checked->idle_checked_reads;
  const auto started = rt::Clock::now();
  run([&]() -> rt::Task<void> {
    const auto ex = co_await rt::current_executor();
    auto upstream = rt::spawn(ex, idle());
    auto downstream = rt::spawn(ex, idle());
    RelayWatch::start(checked, ex, uplink, upstream, downstream);
    co_await downstream.join();
    co_await upstream.join();
  }());
  EXPECT_EQ(checked->stopped(), RelayStop::UplinkClosed);
  EXPECT_LT(rt::Clock::now() - started, 1s) << "the first look is at once";
}

// Pins the exact text of each form. An I/O error has three: a bare kind, a system error with its
// code, and a custom text with a kind. Code 104 is the Linux number of ECONNRESET.
TEST(DebugForms, ConnectionErrors) {
  struct Case {
    ws::ConnectionError error;
    std::string text;
  } cases[] = {
      {ws::ConnectionError::timeout(), "Timeout"},
      {ws::ConnectionError::canceled(), "Canceled"},
      {ws::ConnectionError::other("WebSocket closed"), "Other(\"WebSocket closed\")"},
      {ws::ConnectionError::io(rt::IoError::interrupted()), "Io(Kind(Interrupted))"},
      {ws::ConnectionError::io(rt::IoError::from_os(ECONNRESET)),
       "Io(Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" })"},
      {ws::ConnectionError::io(rt::IoError::with_text(rt::IoErrorKind::TimedOut, "shutdown timeout")),
       "Io(Custom { kind: TimedOut, error: \"shutdown timeout\" })"},
      {ws::ConnectionError::handshake(ws::WsHandshakeError{429, "HTTP/1.1 429 Too Many Requests", {}, {}}),
       "Handshake(WsHandshakeError { status_code: 429, status_line: \"HTTP/1.1 429 Too Many Requests\" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_error_debug(c.error), c.text);
}

}  // namespace
}  // namespace zelpor::frontend
