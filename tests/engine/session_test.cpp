// Session lifecycle bookkeeping inside the engine: generations, counters,
// the stored secret, failure codes and texts, the two network resets, and
// what each start, stop and reset leaves of what the engine learned (route
// scores, recovery and rotation, node telemetry, balancer, supervisor).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/counters.h"
#include "core/generations.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/state.h"
#include "support/loopback.h"
#include "engine/session.h"
#include "support/stderr_capture.h"
#include "net/node_independence.h"
#include "net/recovery.h"
#include "net/route_scores.h"
#include "net/supervisor.h"
#include "support/fresh_engine.h"
#include "support/wait_until.h"

namespace zelpor::engine {
namespace {

using test::StderrCapture;

// Thirty-two hexadecimal digits, the form StartProxy stores. Anything else would still start a
// session but leave the previous secret in place.
const char* kSecret = "0123456789abcdef0123456789abcdef";

// Fixture for tests that may leave a session running: a test can end, or fail an ASSERT, in any
// session state, because the stop in TearDown has no effect on the generations when nothing runs.
class Session : public test::FreshEngine {
 protected:
  void TearDown() override {
    // Captures what the stop writes to stderr, so that it stays out of the test output.
    StderrCapture quiet;
    StopProxy();
  }
};

// A start moves the configuration generation twice: its own bump and the
// one of the proxy-domain list it loads.
constexpr uint64_t kStartMoves = 2;

// Traced from a configuration generation g: the MTProto start gives g + 2, the SOCKS5 start g + 4,
// the stop g + 5, the second stop still g + 5, and the failed start g + 7.
TEST_F(Session, ConfigurationGenerationMovesOnEveryStartAndOnlyOnARealStop) {
  StderrCapture err;
  const auto before = core::snapshot_generations();
  ASSERT_EQ(StartProxy("127.0.0.1", test::free_port(), "", kSecret, 0), 0);
  EXPECT_EQ(core::snapshot_generations().configuration, before.configuration + kStartMoves);
  // Replaces the running MTProto session without a StopProxy. The expected value has no extra move
  // for the session that was replaced, so only an explicit stop counts as one.
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", test::free_port(), 0), 0);
  EXPECT_EQ(core::snapshot_generations().configuration, before.configuration + 2 * kStartMoves);
  StopProxy();
  const auto stopped = core::snapshot_generations();
  EXPECT_EQ(stopped.configuration, before.configuration + 2 * kStartMoves + 1);
  StopProxy();
  // Compares the whole snapshot, so an idle stop may not move the routing or network generation
  // either.
  EXPECT_EQ(core::snapshot_generations(), stopped);
  // A failed start moves it too.
  EXPECT_EQ(StartProxy("", 1, "", kSecret, 0), -5);
  EXPECT_EQ(core::snapshot_generations().configuration, before.configuration + 3 * kStartMoves + 1);
}

// No client connects here; the counters are raised by hand, so the values after the stop depend on
// the stop alone.
TEST_F(Session, StopZeroesSessionCountersButNotTheVpnOnes) {
  StderrCapture err;
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", test::free_port(), 0), 0);
  auto& counters = core::engine_counters();
  // Kept as a baseline because a stop does not zero this counter, so the test must not assume that
  // it begins at 0.
  const int64_t vpn_before = counters.load(core::kVpnBytesUp);
  counters.add(core::kConnectionsTotal, 5);
  counters.add(core::kTxBytes, 100);
  counters.add(core::kVpnBytesUp, 7);
  StopProxy();
  EXPECT_EQ(counters.load(core::kConnectionsTotal), 0);
  EXPECT_EQ(counters.load(core::kTxBytes), 0);
  EXPECT_EQ(counters.load(core::kVpnBytesUp), vpn_before + 7);
}

// The secret is process-wide state that outlives a start: each bad value is given to a start that
// succeeds, and the one stored first must still be there afterwards.
TEST_F(Session, WellFormedSecretIsStoredAndAnythingElseIgnored) {
  StderrCapture err;
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
  ASSERT_EQ(StartProxy("127.0.0.1", test::free_port(), "", upper.c_str(), 0), 0);
  // The upper-case digits come back as given; the stored secret is not folded to lower case.
  EXPECT_EQ(core::mtproto_secret().get(), upper);
  // The bad values are 34 characters with a dd prefix, a short text that is not hexadecimal, the
  // empty string, and 31 digits, one short of the required 32.
  for (const char* bad :
       {"dd0123456789abcdef0123456789abcdef", "xyz", "", "0123456789abcdef0123456789abcde"}) {
    // A capture for each start, so that the warning for one bad value cannot pass for the warning
    // of the next.
    StderrCapture log;
    ASSERT_EQ(StartProxy("127.0.0.1", test::free_port(), "", bad, 0), 0);
    EXPECT_EQ(core::mtproto_secret().get(), upper) << bad;
    const bool warned = log.so_far().find(
                            "[WARN] StartProxy: the MTProto secret is not 32 hexadecimal digits; "
                            "keeping the current secret\n") != std::string::npos;
    // An empty secret is ignored silently, while the other bad values are ignored with a warning.
    EXPECT_EQ(warned, *bad != '\0') << bad;
  }
}

// The flag belongs to the latest start, not to the process: the SOCKS5 start with 0 turns off what
// the MTProto start with 7 turned on.
TEST_F(Session, VerboseFollowsTheLastStart) {
  StderrCapture err;
  ASSERT_EQ(StartProxy("127.0.0.1", test::free_port(), "", kSecret, 7), 0);
  EXPECT_TRUE(core::verbose_logging());
  // Waited for, not read at once, since a line about a background loop may arrive after StartProxy
  // has returned.
  EXPECT_TRUE(err.wait_for(
      "[DEBUG] Balancer background loop started (on-demand mode; background racing disabled)\n"));
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", test::free_port(), 0), 0);
  EXPECT_FALSE(core::verbose_logging());
}

// Needs no session: report_bind_failure is called directly with each kind of failure and must give
// the same message to the last error and to the log.
TEST(ReportBindFailure, CodesAndTexts) {
  struct Row {
    BindFailure failure;
    int code;
    std::string message;
  };
  // Address in use gives -3 and permission denied -4, the latter whether it comes as an OS error
  // or as a bare kind; the rest, including a listener that ended before it reported, give -5. OS
  // errors end in the system's text and number (Linux values here), the others in the kind's name.
  const std::vector<Row> rows = {
      {ListenerBindError{"127.0.0.1:1443", rt::IoError::from_os(EADDRINUSE)}, -3,
       "MTProto listen on 127.0.0.1:1443 failed: Address already in use (os error 98)"},
      {ListenerBindError{"127.0.0.1:80", rt::IoError::from_os(EACCES)}, -4,
       "MTProto listen on 127.0.0.1:80 failed: Permission denied (os error 13)"},
      {ListenerBindError{"127.0.0.9:80", rt::IoError::from_os(EADDRNOTAVAIL)}, -5,
       "MTProto listen on 127.0.0.9:80 failed: Cannot assign requested address (os error 99)"},
      {ListenerBindError{":1", rt::IoError::with_text(rt::IoErrorKind::InvalidInput, "bad")}, -5,
       "MTProto listen on :1 failed: bad (InvalidInput)"},
      {ListenerBindError{"x", rt::IoError::from_kind(rt::IoErrorKind::PermissionDenied)}, -4,
       "MTProto listen on x failed: permission denied (PermissionDenied)"},
      {ListenerEndedBeforeReport{"[::1]:1443"}, -5,
       "MTProto listen on [::1]:1443 aborted before bind completed"},
  };
  for (const auto& row : rows) {
    StderrCapture err;
    EXPECT_EQ(report_bind_failure("MTProto", row.failure), row.code);
    EXPECT_EQ(core::last_error().get(), row.message);
    // An exact match: one failure writes one line and nothing else.
    EXPECT_EQ(err.so_far(), "[ERROR] " + row.message + "\n");
  }
}

TEST_F(Session, ResetNetworkSocketsMovesRoutingAndLogsOnlyWithASession) {
  StderrCapture err;
  auto before = core::snapshot_generations();
  // With no session running the routing generation still moves, but nothing is logged.
  ResetNetworkSockets("emergency kill all sockets");
  EXPECT_EQ(core::snapshot_generations().routing, before.routing + 1);
  EXPECT_EQ(err.so_far(), "");
  ASSERT_EQ(StartProxy("127.0.0.1", test::free_port(), "", kSecret, 0), 0);
  ResetNetworkSockets("external/network-generation reset");
  EXPECT_TRUE(err.wait_for(
      "ResetNetworkSockets: last-level reset reason=external/network-generation reset (preserving "
      "addr cache, active worker, and 429 backoff)\n"));
}

// A snapshot acts as a ticket: the reset is done only if the generations are still those the
// caller saw, so a late request cannot rotate routes that have already been replaced.
TEST_F(Session, ResetNetworkRoutingNeedsACurrentSnapshot) {
  StderrCapture err;
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", test::free_port(), 0), 0);
  const auto stale = core::snapshot_generations();
  // Moves the routing generation past the stale snapshot, which is why the next call is refused.
  ResetNetworkSockets("x");
  EXPECT_FALSE(reset_network_routing(stale, "late"));
  const auto current = core::snapshot_generations();
  EXPECT_TRUE(reset_network_routing(current, "rotate"));
  EXPECT_EQ(core::snapshot_generations().routing, current.routing + 1);
  EXPECT_TRUE(
      err.wait_for("ResetNetworkRouting: rotating candidate endpoints and addr cache reason=rotate (keeping "
                   "active data sessions intact)\n"));
  // From a task on the runtime the lock is taken off the workers.
  const auto again = core::snapshot_generations();
  // Needs the new snapshot, as the rotation above has already moved the routing generation past
  // the earlier one. block_on waits for the task and hands back its result.
  EXPECT_TRUE(core::engine_runtime().block_on(reset_network_routing_from_task(again, "task")));
  EXPECT_EQ(core::snapshot_generations().routing, again.routing + 1);
}

// ---- What starts, stops and resets leave of what the engine learned ----------

namespace ip = boost::asio::ip;

// The score, the recovery entry and the node are all recorded under this one name, so the helpers
// below can look each of them up by it.
const char* kLearnedHost = "learned.example";

// What a session learns: a route score, a recovery entry with its rotation,
// a node, an active domain, the WARP route. The active domain is DC 3's,
// a target that no SOCKS5 warm pool fills, so no session dials it.
void learn() {
  // One snapshot serves the score and the recovery, so both belong to the same network generation.
  const auto generations = core::snapshot_generations();
  net::record_route_outcome(generations.network, kLearnedHost, ip::make_address("192.0.2.1"),
                            net::EstablishmentStage::Tcp);
  // This one report creates the recovery entry and moves the address and TLS fingerprint rotations
  // from 0 to 1. A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_TRUE(net::run_recovery(generations, kLearnedHost, net::RecoveryCause::TlsReset));
  net::record_node_success(kLearnedHost, ip::make_address("192.0.2.1"), "ams");
  // The balancer document names the base domain, learned.example, without the kws3 prefix;
  // route_kept searches for that form.
  ASSERT_EQ(PromoteMtprotoAnycastCandidate(3, 0, "kws3.learned.example"), 1);
  SetRouteIntent(4);
}

// Expects exactly one failure and one step of each rotation, so it holds after a single learn() on
// a cleared state, not after two in a row.
bool route_state_kept() {
  return net::route_failure_count(core::read_network_generation(), kLearnedHost, net::AddressFamily::IPv4) ==
             1 &&
         net::engine_recovery_policy().entry(kLearnedHost).has_value() && net::address_rotation() == 1 &&
         net::tls_fingerprint_rotation() == 1;
}
// Looks at totals, not at one host, so it fits only where no session has dialled anything of its
// own.
bool route_state_cleared() {
  return net::route_score_count() == 0 && net::engine_recovery_policy().size() == 0 &&
         net::address_rotation() == 0 && net::resolver_rotation() == 0 &&
         net::tls_fingerprint_rotation() == 0;
}
bool node_kept() { return net::node_telemetry_for(kLearnedHost).has_value(); }
bool route_kept() {
  // The string belongs to the caller: it is searched first and then released through
  // FreeEngineString.
  char* json = GetDomainBalancerJson();
  const bool kept = std::string(json).find(R"("active_domain":"learned.example")") != std::string::npos;
  FreeEngineString(json);
  return kept;
}

// An MTProto session whose standby pools stay empty (the Worker route is
// off and no proxy domain is loaded): nothing is dialled, so nothing but
// the test teaches the engine anything.
class Learned : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    StderrCapture quiet;
    SetWorkerHost(0, "");
  }
  int start_quiet_mtproto() { return StartProxy("127.0.0.1", test::free_port(), "", kSecret, 0); }
};

TEST_F(Learned, StopForgetsEverythingButTheRouteIntent) {
  StderrCapture err;
  ASSERT_EQ(start_quiet_mtproto(), 0);
  learn();
  // Proves that there is something to forget; without it the checks after the stop could pass on
  // an empty engine.
  ASSERT_TRUE(route_state_kept() && node_kept() && route_kept());
  StopProxy();
  EXPECT_TRUE(route_state_cleared());
  EXPECT_FALSE(node_kept());
  EXPECT_FALSE(route_kept());
  EXPECT_EQ(GetRouteStageCode(), 0);
  // The generation is read after the stop, so the logged transition must carry the generation the
  // supervisor has once it is stopped.
  EXPECT_TRUE(err.wait_for("RouteSupervisor [gen=" + std::to_string(GetRouteSupervisorGeneration()) +
                           "]: transition [WARP AmneziaWG] -> [None], reason: stop_proxy\n"));
  // The intent is the embedder's wish and stays 4, although the active stage has dropped to 0.
  EXPECT_EQ(net::route_supervisor().intent_mode(), 4);
}

TEST_F(Learned, StartsForgetAndOnlyTheMtprotoStartResetsTheBalancer) {
  StderrCapture err;
  // Learned with no session running, so the start itself has to clear it.
  learn();
  ASSERT_EQ(start_quiet_mtproto(), 0);
  EXPECT_TRUE(route_state_cleared());
  EXPECT_FALSE(node_kept());
  EXPECT_FALSE(route_kept());
  EXPECT_EQ(net::route_supervisor().intent_mode(), 4);  // an MTProto start keeps the intent

  learn();
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", test::free_port(), 0), 0);
  // Asks about the learned host alone, not through route_state_cleared, because the SOCKS5 warm
  // pools may dial and record entries of their own.
  EXPECT_FALSE(net::engine_recovery_policy().entry(kLearnedHost));
  EXPECT_EQ(net::route_failure_count(core::read_network_generation(), kLearnedHost, net::AddressFamily::IPv4),
            0u);
  EXPECT_FALSE(node_kept());
  EXPECT_TRUE(route_kept());
  EXPECT_EQ(net::route_supervisor().intent_mode(), 0);
  EXPECT_EQ(GetRouteStageCode(), 0);
}

// Without a session the reset clears route scores, recovery and rotations, but leaves the node,
// the balancer's domain and the supervisor's stage 2. With a session it clears those as well.
TEST_F(Learned, SocketResetForgetsTheSessionsRoutesOnlyWithASession) {
  StderrCapture err;
  learn();
  ResetNetworkSockets("emergency kill all sockets");
  EXPECT_TRUE(route_state_cleared());
  EXPECT_TRUE(node_kept());
  EXPECT_TRUE(route_kept());
  EXPECT_EQ(GetRouteStageCode(), 2);

  ASSERT_EQ(start_quiet_mtproto(), 0);
  learn();
  ResetNetworkSockets("external/network-generation reset");
  EXPECT_TRUE(route_state_cleared());
  EXPECT_FALSE(node_kept());
  EXPECT_FALSE(route_kept());
  EXPECT_EQ(GetRouteStageCode(), 0);
  EXPECT_TRUE(err.wait_for("transition [WARP AmneziaWG] -> [None], reason: supervisor_reset\n"));
}

TEST_F(Learned, RoutingResetForgetsBalancerAndTelemetryOnlyWithASession) {
  StderrCapture err;
  learn();
  // Returns true even with no session, since the snapshot is current, yet it forgets nothing.
  ASSERT_TRUE(reset_network_routing(core::snapshot_generations(), "idle"));
  EXPECT_TRUE(route_state_kept() && node_kept() && route_kept());

  ASSERT_EQ(start_quiet_mtproto(), 0);
  // The start has cleared the first round, so this one brings the counts back to the single step
  // that route_state_kept expects.
  learn();
  ASSERT_TRUE(reset_network_routing(core::snapshot_generations(), "rotate"));
  EXPECT_TRUE(route_state_kept());  // route scores and rotation stay
  EXPECT_FALSE(node_kept());
  EXPECT_FALSE(route_kept());
  EXPECT_EQ(GetRouteStageCode(), 2);  // the supervisor stays
}

// A key whose recovery is exhausted asks for the routing reset; the engine's
// wiring runs it, apart from the reporter, under the active-session lock.
TEST_F(Learned, ExhaustedRecoveryResetsTheRoutingOfTheRunningSession) {
  StderrCapture err;
  ASSERT_EQ(start_quiet_mtproto(), 0);
  learn();
  uint64_t now_ms = 1'000'000;
  // The clock refers to the local now_ms, so it must be removed before the test returns; that is
  // why no ASSERT stands between this call and the one that clears it.
  net::set_recovery_clock([&] { return now_ms; });
  const auto before = core::snapshot_generations();
  std::optional<net::RecoveryDecision> decision;
  for (int report = 0; report < 3; ++report) {  // levels 2 and 3, then the reset
    // The reports come at 1,015,000, 1,030,000 and 1,045,000 ms; level 1 was already used by
    // learn().
    now_ms += 15'000;
    decision = net::run_recovery(before, kLearnedHost, net::RecoveryCause::TlsReset);
  }
  net::set_recovery_clock({});
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->action, net::RecoveryAction::RequestGlobalReset);
  EXPECT_TRUE(err.wait_for(
      "ResetNetworkRouting: rotating candidate endpoints and addr cache reason=reason-aware recovery "
      "exhausted (keeping active data sessions intact)\n"));
  // Polled, because the reset runs apart from the reporter and its log line does not prove that
  // the balancer has been cleared yet.
  EXPECT_TRUE(test::wait_until([] { return !route_kept(); }));
  EXPECT_FALSE(node_kept());
  EXPECT_EQ(core::snapshot_generations().routing, before.routing + 1);
  EXPECT_EQ(net::resolver_rotation(), 1u);
}

// Route scores are kept per network generation; a new generation lets the
// records of the others go.
TEST_F(Session, NewNetworkGenerationDropsTheRouteScoresOfOthers) {
  StderrCapture err;
  const uint64_t g = core::read_network_generation();
  net::record_route_outcome(g, "a.example", ip::make_address("192.0.2.1"), net::EstablishmentStage::Tcp);
  net::record_route_outcome(g, "b.example", ip::make_address("192.0.2.2"), net::EstablishmentStage::Tls);
  ASSERT_EQ(net::route_score_count(), 2u);
  const std::string next = "{\"generation\":" + std::to_string(g + 1) + "}";
  ASSERT_EQ(SetNetworkProfileJson(next.c_str()), 0);
  EXPECT_EQ(net::route_score_count(), 0u);
  // Gives the new generation a score of its own, so that the second profile has something it could
  // wrongly drop.
  net::record_route_outcome(g + 1, "a.example", ip::make_address("192.0.2.1"), net::EstablishmentStage::Tcp);
  // The same generation with other values keeps them.
  const std::string same = "{\"generation\":" + std::to_string(g + 1) + ",\"roaming\":true}";
  ASSERT_EQ(SetNetworkProfileJson(same.c_str()), 0);
  EXPECT_EQ(net::route_score_count(), 1u);
}

}  // namespace
}  // namespace zelpor::engine
