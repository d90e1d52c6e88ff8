// The listener tasks on a runtime of their own: bind report, banner,
// accepting into the task set, renewing the client scope, the status line,
// the 2 s drain and the abort after it, and the listening socket itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "core/listener_socket.h"
#include "core/session_scope.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"
#include "frontend/listener.h"
#include "mtproto/listener.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "socks5/listener.h"

namespace zelpor {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using test::BoundSocket;
using test::StderrCapture;

// Runs the real listener tasks on a multi-threaded runtime and watches them from outside: through
// loopback connections, captured standard error and the time a join takes. A test starts the
// listener through its fixture, which blocks until the bind report arrives, then connects, cancels
// or renews, and joins. One shutdown token is shared by the listener, its scope and its pool, so a
// single cancel reaches them all. The last tests leave the fixtures aside and check the socket
// helper and the session scope directly.
const std::string kBanner = std::string(frontend::kBannerSeparator) + "\n";

// True when the peer closed the connection within the limit.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // A time-out gives 0 and an error -1, so both count as not closed. A check that expects an open
  // connection therefore always costs its full limit.
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  // Readable can also mean data: then one byte is consumed and the answer is false, so a peer that
  // writes before it closes is not reported as closed.
  return read(fd, &c, 1) <= 0;  // end of stream or reset
}

// Sessions count on worker threads while the test thread polls, hence the atomic. The counter
// outlives a test, so each user resets it before starting its listener.
std::atomic<int> g_stubborn_sessions{0};

// A session that never looks at its token.
rt::Task<void> stubborn_mtproto_session(tcp::socket, std::shared_ptr<mtproto::WsPool>, rt::CancellationToken,
                                        rt::TaskSetSpawner) {
  // Counted on entry: a nonzero count tells the test that the client was accepted and its session
  // is running. The socket parameter lives in the coroutine frame, so the connection stays open
  // until that frame is destroyed.
  ++g_stubborn_sessions;
  co_await rt::sleep_for(1h);
}
rt::Task<void> stubborn_socks5_session(tcp::socket, rt::CancellationToken, rt::LoopSeat) {
  ++g_stubborn_sessions;
  co_await rt::sleep_for(1h);
}

// Member order matters: members are destroyed in reverse, so the runtime, declared first, goes
// last, after the join handle and the scope. The scope is built from the shutdown token and must
// follow it.
class MtprotoListener : public ::testing::Test {
 protected:
  // Spawns the listener and waits for its bind report.
  core::BindReport start(const std::string& listen_text, mtproto::MtprotoClientTask client_task = {},
                         std::chrono::steady_clock::duration status_period = mtproto::kStatusLinePeriod) {
    auto [tx, rx] = rt::oneshot<core::BindReport>();
    mtproto::MtprotoListenerInputs in{
        .bind_report = std::move(tx),
        .listen_text = listen_text,
        .host = "127.0.0.1",
        .port = 0,
        .pool = mtproto::new_ws_pool_state(shutdown_, runtime_.executor()),
        .dc_hosts = {},
        .shutdown = shutdown_,
        .scope = scope_,
        .executor = runtime_.executor(),
        .client_task = std::move(client_task),
        .status_period = status_period,
    };
    listener_ = rt::spawn(runtime_.executor(), mtproto::run_mtproto_listener(std::move(in)));
    started_ = true;
    // Blocks the test thread until the listener has reported, so a test may connect as soon as
    // start() returns.
    auto report = runtime_.block_on(rx.recv());
    EXPECT_TRUE(report.has_value());
    // ASSERT cannot be used in a function that returns a value, so a missing report is recorded
    // above and an ok status is returned to let the test go on.
    return report ? std::move(*report) : core::BindReport(rt::ok_status);
  }
  // Every task ends before the runtime goes: the listener is joined and the
  // detached tasks that watch the token get a moment to see it.
  void TearDown() override {
    shutdown_.cancel();
    // Skipped when no listener was spawned, as the handle then has no task to join.
    if (started_) (void)listener_ended_within(5s);
    std::this_thread::sleep_for(50ms);
  }

  // A join that runs into the limit leaves the listener running and the handle usable: the
  // grace-time test first expects false after 1.5 s, then joins the same handle again.
  bool listener_ended_within(std::chrono::steady_clock::duration limit) {
    auto joined = runtime_.block_on(rt::timeout(limit, listener_.join()));
    return joined.ok();
  }

  rt::Runtime runtime_{rt::RuntimeOptions{.workers = 4, .thread_name = "listener-test"}};
  rt::CancellationToken shutdown_;
  std::shared_ptr<core::SessionScope> scope_ = std::make_shared<core::SessionScope>(shutdown_);
  rt::JoinHandle<void> listener_;
  bool started_ = false;
};

TEST_F(MtprotoListener, BindFailureIsReportedAndNothingIsWritten) {
  BoundSocket occupied("127.0.0.1", 0, true);
  // Captured before the start, so that even the first byte the listener writes is seen.
  StderrCapture err;
  auto report = start(fmt::format("127.0.0.1:{}", occupied.port()));
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind, rt::IoErrorKind::AddrInUse);
  EXPECT_EQ(report.error().os_code, EADDRINUSE);
  // Nothing has cancelled the shutdown token yet: after a failed bind the listener must end by
  // itself.
  EXPECT_TRUE(listener_ended_within(2s));
  // Not even the banner may appear, which holds only while the banner is written after a
  // successful bind.
  EXPECT_EQ(err.so_far(), "");
}

TEST_F(MtprotoListener, ServesThenDrainsAtOnceWithoutClients) {
  // The tests read just success or error from the bind report, so the port to connect to is picked
  // beforehand rather than left to the kernel.
  const uint16_t port = test::free_port();
  StderrCapture err;
  ASSERT_TRUE(start(fmt::format("127.0.0.1:{}", port)).ok());
  EXPECT_TRUE(err.wait_for("  Kestrune started\n  Address: 127.0.0.1:0\n"));
  // wait_for is satisfied by a part of the text; this comparison also rules out anything before,
  // between or after the expected lines.
  EXPECT_EQ(err.so_far(), kBanner + "  Kestrune started\n  Address: 127.0.0.1:0\n");

  // The stand-in session closes the client after its 64-byte init.
  const int client = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(client, 0);
  const std::string init(64, 'x');
  ASSERT_EQ(write(client, init.data(), init.size()), 64);
  EXPECT_TRUE(closed_by_peer(client, 5000ms));
  close(client);

  shutdown_.cancel();
  // One second is well below the 2 s grace time, so passing means the drain ended early instead of
  // running out.
  EXPECT_TRUE(listener_ended_within(1s));
  EXPECT_EQ(err.so_far().find("[WARN]"), std::string::npos);
  EXPECT_TRUE(test::port_is_free("127.0.0.1", port));
}

TEST_F(MtprotoListener, ShutdownEndsConnectedClientsThroughTheirTokens) {
  const uint16_t port = test::free_port();
  StderrCapture err;
  ASSERT_TRUE(start(fmt::format("127.0.0.1:{}", port)).ok());
  const int client = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(client, 0);
  // Gives the listener time to accept. A client still in the kernel's backlog would be closed
  // along with the listening socket, and its session token would go untested.
  std::this_thread::sleep_for(100ms);
  shutdown_.cancel();
  EXPECT_TRUE(closed_by_peer(client, 5000ms));
  EXPECT_TRUE(listener_ended_within(1s));
  EXPECT_EQ(err.so_far().find("[WARN]"), std::string::npos);
  close(client);
}

TEST_F(MtprotoListener, RenewedScopeEndsExistingClientsAndKeepsAccepting) {
  const uint16_t port = test::free_port();
  ASSERT_TRUE(start(fmt::format("127.0.0.1:{}", port)).ok());
  const int before = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(100ms);
  scope_->renew();
  EXPECT_TRUE(closed_by_peer(before, 5000ms));
  const int after = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(after, 0);
  // A successful connect alone proves little, since the kernel completes it from the backlog.
  // Staying open shows that the renewal did not end the new client too.
  EXPECT_FALSE(closed_by_peer(after, 300ms));
  shutdown_.cancel();
  EXPECT_TRUE(closed_by_peer(after, 5000ms));
  close(before);
  close(after);
}

TEST_F(MtprotoListener, SessionsThatIgnoreShutdownAreAbortedAfterTheGraceTime) {
  const uint16_t port = test::free_port();
  StderrCapture err;
  g_stubborn_sessions = 0;
  ASSERT_TRUE(start(fmt::format("127.0.0.1:{}", port), stubborn_mtproto_session).ok());
  const int client = test::connect_tcp("127.0.0.1", port);
  ASSERT_GE(client, 0);
  while (g_stubborn_sessions.load() == 0) std::this_thread::sleep_for(5ms);
  shutdown_.cancel();
  // Checked inside the 2 s grace time, when the listener must still be waiting for the session.
  // The next join adds up to 3 s, which covers the rest of the grace and the abort.
  EXPECT_FALSE(listener_ended_within(1500ms));
  EXPECT_TRUE(listener_ended_within(3s));
  const std::string warning = "[WARN] MTProto shutdown: aborting sessions that did not drain in time\n";
  const std::string text = err.so_far();
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  // The first and last match are at the same place only if the warning was written exactly once.
  EXPECT_EQ(text.find(warning), text.rfind(warning));
  // The session itself never closes its socket; the abort does so by destroying the coroutine that
  // holds it.
  EXPECT_TRUE(closed_by_peer(client, 1000ms));
  close(client);
}

TEST_F(MtprotoListener, StatusLineEveryPeriodAndNoneAtStart) {
  StderrCapture err;
  ASSERT_TRUE(start("127.0.0.1:0", {}, 400ms).ok());
  EXPECT_TRUE(err.wait_for("Address: 127.0.0.1:0\n"));
  // Has to be read before the first 400 ms period ends, hence right after the banner.
  EXPECT_EQ(err.so_far().find("\u0430\u043a\u0442:"), std::string::npos);
  EXPECT_TRUE(err.wait_for("\n \u0430\u043a\u0442:", 5s)) << err.so_far();
  shutdown_.cancel();
  EXPECT_TRUE(listener_ended_within(1s));
}

// Derives from the MTProto fixture to reuse its runtime, token, scope, join helper and TearDown.
// Tests here call start_socks5() in place of start().
class Socks5Listener : public MtprotoListener {
 protected:
  core::BindReport start_socks5(const std::string& listen_text, frontend::ClientTaskFactory task = {}) {
    auto [tx, rx] = rt::oneshot<core::BindReport>();
    // As with MTProto, bind and port are only banner text, here "::1:7" without brackets, while
    // listen_text names the real socket.
    socks5::Socks5ListenerInputs in{
        .bind_report = std::move(tx),
        .listen_text = listen_text,
        .bind = "::1",
        .port = 7,
        .shutdown = shutdown_,
        .scope = scope_,
        .executor = runtime_.executor(),
        .client_task = std::move(task),
    };
    listener_ = rt::spawn(runtime_.executor(), socks5::run_socks5_listener(std::move(in)));
    started_ = true;
    auto report = runtime_.block_on(rx.recv());
    EXPECT_TRUE(report.has_value());
    return report ? std::move(*report) : core::BindReport(rt::ok_status);
  }
};

TEST_F(Socks5Listener, BannerHeldClientsAndAbortAfterGrace) {
  const uint16_t port = test::free_port("::1");
  StderrCapture err;
  ASSERT_TRUE(start_socks5(fmt::format("[::1]:{}", port)).ok());
  EXPECT_TRUE(err.wait_for("Address: ::1:7\n"));
  // The warm pools start right after the banner and may bring the engine
  // runtime up (its own line) at any moment after it.
  EXPECT_TRUE(err.so_far().starts_with(kBanner + "  SOCKS5 Proxy started\n  Address: ::1:7\n"))
      << err.so_far();
  const int held = test::connect_tcp("::1", port);
  ASSERT_GE(held, 0);
  EXPECT_FALSE(closed_by_peer(held, 200ms));
  shutdown_.cancel();
  EXPECT_TRUE(closed_by_peer(held, 2000ms));
  EXPECT_TRUE(listener_ended_within(1s));
  EXPECT_EQ(err.so_far().find("[WARN]"), std::string::npos);
  close(held);
}

TEST_F(Socks5Listener, StubbornClientGetsTheWarningThenIsAborted) {
  const uint16_t port = test::free_port();
  StderrCapture err;
  g_stubborn_sessions = 0;
  ASSERT_TRUE(start_socks5(fmt::format("127.0.0.1:{}", port), stubborn_socks5_session).ok());
  const int client = test::connect_tcp("127.0.0.1", port);
  while (g_stubborn_sessions.load() == 0) std::this_thread::sleep_for(5ms);
  shutdown_.cancel();
  // This limit only has to exceed the 2 s grace time; that the listener does not end too early is
  // checked by the MTProto counterpart.
  EXPECT_TRUE(listener_ended_within(4s));
  EXPECT_NE(err.so_far().find("[WARN] SOCKS5 shutdown: aborting sessions that did not drain in time\n"),
            std::string::npos);
  close(client);
}

// An empty host still gives ":1443" and a name passes unchanged, so the result is not always
// bindable: bind_listener_socket refuses both ":1443" and "localhost:80".
TEST(ListenAddressText, BracketsIpv6Only) {
  EXPECT_EQ(core::listen_address_text("127.0.0.1", 1443), "127.0.0.1:1443");
  EXPECT_EQ(core::listen_address_text("::1", 10808), "[::1]:10808");
  EXPECT_EQ(core::listen_address_text("", 1443), ":1443");
  EXPECT_EQ(core::listen_address_text("localhost", 80), "localhost:80");
}

TEST(BindListenerSocket, RefusesTextsThatAreNotSocketAddresses) {
  rt::Runtime runtime(rt::RuntimeOptions{.workers = 1, .thread_name = "bind-test"});
  // Covers a missing host, a name that would need a lookup, a missing, empty or signed port, a
  // port above 65535, IPv6 without brackets and IPv4 within them.
  for (const char* text : {"", ":1443", "localhost:80", "[::1]", "[::1]80", "127.0.0.1:99999",
                           "127.0.0.1:", "::1:80", "127.0.0.1:+80", "[127.0.0.1]:80"}) {
    auto bound = core::bind_listener_socket(runtime.executor(), text);
    ASSERT_FALSE(bound.ok()) << text;
    EXPECT_EQ(bound.error().kind, rt::IoErrorKind::InvalidInput) << text;
    EXPECT_EQ(bound.error().to_string(), "invalid socket address syntax");
  }
}

TEST(BindListenerSocket, ListensNonInheritableOnBothFamilies) {
  rt::Runtime runtime(rt::RuntimeOptions{.workers = 1, .thread_name = "bind-test"});
  for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
    auto bound = core::bind_listener_socket(runtime.executor(), text);
    ASSERT_TRUE(bound.ok()) << text;
    const int fd = bound.value().native_handle();
    // Without close-on-exec a child process would inherit the socket and could keep the port taken
    // after the listener is gone.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    int listening = 0;
    socklen_t len = sizeof listening;
    // SO_ACCEPTCONN reads 1 only once listen() has been called, so a socket that is merely bound
    // fails here.
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    EXPECT_EQ(listening, 1);
  }
}

// The first token is taken before the renewal and the second after it, so one renew() must split
// them, while the parent token still reaches the second.
TEST(SessionScope, RenewCancelsOnlyTheOldClientsAndShutdownCancelsAll) {
  rt::CancellationToken shutdown;
  core::SessionScope scope(shutdown);
  auto first = scope.client_token();
  scope.renew();
  auto second = scope.client_token();
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  shutdown.cancel();
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_TRUE(scope.current_token().is_cancelled());
}

}  // namespace
}  // namespace zelpor
