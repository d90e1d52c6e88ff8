/*
 * Checks how repeated failures on one route turn into recovery actions, first on a policy object
 * alone and then in the engine. A report's host is normalised to a route key, and the policy finds
 * the key's entry, applies the cooldown and picks an action and a level. In the engine,
 * run_recovery first compares the caller's generation snapshot with the current one, then logs the
 * decision and applies its effects: rotation counters, cached resolutions, circuits or a routing
 * reset. These effects are engine-wide state, so the engine tests start from a fresh engine and
 * drive the cooldown with an injected clock.
 */
#include "net/recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cloudflare/cooldowns.h"
#include "cloudflare/host_memory.h"
#include "core/log.h"
#include "engine/session.h"
#include "net/route_scores.h"
#include "support/fresh_engine.h"
#include "support/wait_until.h"

namespace zelpor::net {
namespace {

using namespace std::chrono_literals;

// The first row shows the steps: outer spaces go, everything up to the last "@" goes, the query
// and fragment are cut, and the host is lower-cased while port and path stay. If nothing is left,
// the key is "connection", so such reports all share one entry. Lower-casing touches ASCII letters
// only, but trimming also removes a multi-byte Unicode space.
TEST(NormaliseRouteKey, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"  User@Pass@Relay.Example.COM:8443/path?q=1#frag  ", "relay.example.com:8443/path"},
      {"host#a?b", "host"},
      {"@", "connection"},
      {"", "connection"},
      {" \t ", "connection"},
      {"?query", "connection"},
      {"ПРИВЕТ.Example", "ПРИВЕТ.example"},
      {"\xe2\x80\x83spaced.example\xe2\x80\x83", "spaced.example"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_route_key(in), out) << in;
}

TEST(RecoveryPolicy, FirstReportOfEachCause) {
  struct Case {
    RecoveryCause cause;
    RecoveryAction action;
    // Unknown is the one cause at level 0: it asks for the global reset at once instead of
    // climbing to it.
    uint8_t level;
  };
  const Case cases[] = {
      {RecoveryCause::DnsFailure, RecoveryAction::RotateResolverAddress, 1},
      {RecoveryCause::FallbackIpFailed, RecoveryAction::TryNextWorker, 1},
      {RecoveryCause::TcpTimeout, RecoveryAction::TryNextFamilyOrIp, 1},
      {RecoveryCause::TlsReset, RecoveryAction::TryNextIpDomainFingerprint, 1},
      {RecoveryCause::HttpUpgradeRejected, RecoveryAction::OpenWorkerCircuit, 1},
      {RecoveryCause::RateLimited429, RecoveryAction::OpenWorkerCircuit, 1},
      {RecoveryCause::RelayAckFailure, RecoveryAction::TryNextWorker, 1},
      {RecoveryCause::EstablishedStall, RecoveryAction::ReconnectSingleFlow, 1},
      {RecoveryCause::Ipv4LiteralUnreachableIpv6Only, RecoveryAction::TryNextFamilyOrIp, 1},
      {RecoveryCause::Unknown, RecoveryAction::RequestGlobalReset, 0},
  };
  for (const Case& c : cases) {
    // A new policy for each row, because the rows share one host and the second would otherwise
    // fall into the cooldown of the first.
    RecoveryPolicy policy(15s, 3);
    auto d = decide_recovery(policy, "Host.Example", c.cause, 1000);
    EXPECT_EQ(d, (RecoveryDecision{"host.example", false, c.action, c.cause, c.level}))
        << cause_name(c.cause);
  }
}

TEST(RecoveryPolicy, CooldownSuppressesWithoutExtending) {
  RecoveryPolicy policy(15s, 3);
  auto first = decide_recovery(policy, "k", RecoveryCause::TcpTimeout, 1000);
  EXPECT_FALSE(first.suppressed);
  // 10 s after the first report, inside the 15 s. "K " normalises to the same key, so it meets the
  // same entry. A suppressed decision has no action and reports the level already reached.
  auto second = decide_recovery(policy, "K ", RecoveryCause::TcpTimeout, 11000);
  EXPECT_EQ(second, (RecoveryDecision{"k", true, std::nullopt, RecoveryCause::TcpTimeout, 1}));
  // Measured from the last unsuppressed decision, not the suppressed one.
  auto third = decide_recovery(policy, "k", RecoveryCause::TcpTimeout, 16000);
  // 16000 is exactly 15 s after 1000, so a cooldown that has just run out no longer suppresses.
  // Had the report at 11000 restarted it, only 5 s would have passed.
  EXPECT_FALSE(third.suppressed);
  EXPECT_EQ(third.level, 2);
  // A clock reading before the last action counts as no time passed.
  EXPECT_TRUE(decide_recovery(policy, "k", RecoveryCause::TcpTimeout, 500).suppressed);
}

TEST(RecoveryPolicy, EscalatesToGlobalReset) {
  RecoveryPolicy policy(15s, 3);
  std::vector<std::pair<RecoveryAction, uint8_t>> seen;
  // The reports are exactly one cooldown apart. They start at 1 because a reading of 0 is stored
  // as 1, which would leave the second report at 15000 one millisecond short.
  for (uint64_t i = 0; i < 6; ++i) {
    auto d = decide_recovery(policy, "relay", RecoveryCause::TlsReset, 1 + i * 15000);
    ASSERT_FALSE(d.suppressed);
    seen.emplace_back(*d.action, d.level);
  }
  // The level rises to the maximum of 3 with the cause's own action. From the fourth report on,
  // the action is the global reset and the level stays at 3.
  const std::vector<std::pair<RecoveryAction, uint8_t>> want = {
      {RecoveryAction::TryNextIpDomainFingerprint, 1}, {RecoveryAction::TryNextIpDomainFingerprint, 2},
      {RecoveryAction::TryNextIpDomainFingerprint, 3}, {RecoveryAction::RequestGlobalReset, 3},
      {RecoveryAction::RequestGlobalReset, 3},         {RecoveryAction::RequestGlobalReset, 3}};
  EXPECT_EQ(seen, want);
}

TEST(RecoveryPolicy, ConstructionClampsAndKeysShareEntries) {
  // Both values are raised to 1, the smallest the policy works with.
  RecoveryPolicy policy(0ms, 0);
  EXPECT_EQ(policy.cooldown_ms(), 1u);
  EXPECT_EQ(policy.max_level(), 1);
  EXPECT_EQ(decide_recovery(policy, "a", RecoveryCause::TcpTimeout, 0).level, 1);
  EXPECT_EQ(policy.entry("a")->last_action_ms, 1u);  // a reading of 0 is stored as 1
  // One millisecond after the stored 1 the cooldown is over, and with a maximum level of 1 the
  // second report already asks for the reset.
  EXPECT_EQ(decide_recovery(policy, "a", RecoveryCause::TcpTimeout, 2).action,
            RecoveryAction::RequestGlobalReset);

  RecoveryPolicy shared(15s, 3);
  decide_recovery(shared, "user@Relay.example?x", RecoveryCause::TcpTimeout, 100);
  // The cooldown belongs to the key and not to the cause: a TLS reset is held back by the TCP
  // time-out reported 100 ms earlier.
  EXPECT_TRUE(decide_recovery(shared, " relay.EXAMPLE#y", RecoveryCause::TlsReset, 200).suppressed);
  EXPECT_EQ(shared.size(), 1u);
  // Forgetting normalises its argument too, so callers can pass the host as they have it.
  forget_recovery_key(shared, "RELAY.example");
  EXPECT_EQ(shared.size(), 0u);
  decide_recovery(shared, "x", RecoveryCause::TcpTimeout, 100);
  clear_recovery_policy(shared);
  EXPECT_EQ(shared.size(), 0u);
}

// Engine-wide runs: the engine policy with an injected clock, and the
// effects the engine's wiring gives recovery: the Cloudflare host memory,
// the recovery circuits and the routing reset.
class RunRecovery : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    // The lambda reads now_ms through this fixture, so TearDown has to take it out before the
    // fixture is destroyed.
    set_recovery_clock([this] { return now_ms; });
  }
  void TearDown() override {
    set_recovery_clock({});
    core::set_verbose_logging(false);
  }

  static std::optional<cf::RecoveryCircuit> circuit(const std::string& host) {
    return cf::cf_hold_tables().circuits.find(host);
  }
  // Circuits run on cf::Clock and not on the injected recovery clock. Real time passes during a
  // test, so callers check a range and not an exact value.
  static std::chrono::milliseconds circuit_left(const cf::RecoveryCircuit& c) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(c.until - cf::Clock::now());
  }
  // Looks under the current network generation, the one a lookup made now would use.
  static bool resolution_cached(const std::string& host) {
    return cf::cf_host_memory()
        .resolutions.lookup(host, core::read_network_generation(), cf::Clock::now())
        .has_value();
  }

  // In milliseconds. Tests move it forward by hand to place reports inside or outside the
  // cooldown.
  uint64_t now_ms = 100'000;
};

TEST_F(RunRecovery, EffectsAndLogLines) {
  const auto gens = core::snapshot_generations();
  testing::internal::CaptureStderr();
  auto d = run_recovery(gens, "Relay.Example", RecoveryCause::TcpTimeout);
  // 10 s is still within the engine policy's cooldown, so both later reports are suppressed.
  now_ms += 10'000;
  // With verbose logging off, a suppressed report leaves no line. The expected text below
  // therefore has one debug line and not two.
  auto quiet = run_recovery(gens, "relay.example", RecoveryCause::TcpTimeout);
  core::set_verbose_logging(true);
  auto loud = run_recovery(gens, "relay.example", RecoveryCause::TcpTimeout);
  core::set_verbose_logging(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Recovery TcpTimeout -> TryNextFamilyOrIp scope=relay.example level=1\n"
            "[DEBUG] Recovery TcpTimeout suppressed by cooldown scope=relay.example\n");
  ASSERT_TRUE(d && quiet && loud);
  EXPECT_TRUE(quiet->suppressed);
  EXPECT_EQ(quiet->level, 1);
  // Three reports, one rotation: suppressed decisions have no effects.
  EXPECT_EQ(address_rotation(), 1u);
  EXPECT_EQ(resolver_rotation(), 0u);
  EXPECT_EQ(tls_fingerprint_rotation(), 0u);
}

// The route key comes from a relay host name: escaped in both lines.
TEST_F(RunRecovery, RouteKeyIsEscapedInTheLogLines) {
  const auto gens = core::snapshot_generations();
  // Holds a line break, a terminal escape byte, a two-byte control character and a byte that is
  // not valid UTF-8. Written raw, the line break would split one log entry into two. Normalising
  // comes before escaping, which is why "WARN" and "2J" appear in lower case below.
  const std::string key = "a\r\n[WARN] b\x1b[2J\xc2\x85\xff";
  testing::internal::CaptureStderr();
  run_recovery(gens, key, RecoveryCause::TcpTimeout);
  core::set_verbose_logging(true);
  run_recovery(gens, key, RecoveryCause::TcpTimeout);
  core::set_verbose_logging(false);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "Recovery TcpTimeout -> TryNextFamilyOrIp scope=a\\x0d\\x0a[warn] b\\x1b[2j\\u0085\\xff level=1\n"
      "[DEBUG] Recovery TcpTimeout suppressed by cooldown scope=a\\x0d\\x0a[warn] b\\x1b[2j\\u0085\\xff\n");
}

TEST_F(RunRecovery, ActionEffectTable) {
  const auto gens = core::snapshot_generations();
  const std::vector<boost::asio::ip::address> addresses{boost::asio::ip::make_address("192.0.2.7")};
  // Both hosts get a cached resolution, so the checks can tell the action that drops it from one
  // that leaves it alone.
  ASSERT_TRUE(cf::cache_cf_resolution(gens, "dns.example", addresses));
  ASSERT_TRUE(cf::cache_cf_resolution(gens, "tls.example", addresses));
  testing::internal::CaptureStderr();
  // Each cause gets its own host, so no report falls into the cooldown of another.
  run_recovery(gens, "dns.example", RecoveryCause::DnsFailure);
  run_recovery(gens, "tls.example", RecoveryCause::TlsReset);
  run_recovery(gens, "up.example", RecoveryCause::HttpUpgradeRejected);
  run_recovery(gens, "ack.example", RecoveryCause::FallbackIpFailed);
  run_recovery(gens, "stall.example", RecoveryCause::EstablishedStall);
  testing::internal::GetCapturedStderr();
  // Only the resolver rotation forgets the host's Cloudflare resolution.
  EXPECT_FALSE(resolution_cached("dns.example"));
  EXPECT_TRUE(resolution_cached("tls.example"));
  EXPECT_EQ(resolver_rotation(), 1u);
  // The DNS and the TLS action both move the address, while the resolver and the fingerprint
  // counters move once each.
  EXPECT_EQ(address_rotation(), 2u);  // dns + tls
  EXPECT_EQ(tls_fingerprint_rotation(), 1u);
  EXPECT_EQ(current_tls_fingerprint(), "firefox");
  const auto up = circuit("up.example");
  ASSERT_TRUE(up);
  // An upgrade rejection opens the circuit for 30 s. The lower bound leaves 5 s for a slow run.
  EXPECT_GT(circuit_left(*up), 25s);
  EXPECT_LE(circuit_left(*up), 30s);
  EXPECT_EQ(up->reason, "HTTP upgrade rejected");
  EXPECT_EQ(up->stage, EstablishmentStage::Wss);
  EXPECT_EQ(up->network_generation, gens.network);
  const auto ack = circuit("ack.example");
  ASSERT_TRUE(ack);
  // Trying the next worker also opens a circuit, a shorter one of 20 s, with its own reason and
  // stage.
  EXPECT_GT(circuit_left(*ack), 15s);
  EXPECT_LE(circuit_left(*ack), 20s);
  EXPECT_EQ(ack->reason, "relay ACK failed");
  EXPECT_EQ(ack->stage, EstablishmentStage::Ready);
  // Reconnecting a single flow concerns that flow alone, so the host stays open to others.
  EXPECT_FALSE(circuit("stall.example"));
  EXPECT_EQ(cf::cf_hold_tables().circuits.size(), 2u);
}

TEST_F(RunRecovery, StaleGenerationsRecordNothing) {
  // Must be taken before the bump: that is what makes the snapshot stale.
  const auto stale = core::snapshot_generations();
  core::bump_configuration_generation();
  EXPECT_FALSE(run_recovery(stale, "k.example", RecoveryCause::TcpTimeout));
  EXPECT_FALSE(engine_recovery_policy().entry("k.example"));
  EXPECT_EQ(address_rotation(), 0u);
  testing::internal::CaptureStderr();
  auto d = run_recovery(core::snapshot_generations(), "k.example", RecoveryCause::TcpTimeout);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d);
  // The same host at level 1 and not suppressed proves that the stale report left neither a
  // cooldown nor a level behind.
  EXPECT_FALSE(d->suppressed);
  EXPECT_EQ(d->level, 1);
}

// The engine's routing reset, reached from a real recovery: the routing
// generation moves once the reset has run.
TEST_F(RunRecovery, ExhaustedKeyResetsTheRouting) {
  const auto before = core::snapshot_generations();
  testing::internal::CaptureStderr();
  auto d = run_recovery(before, "x.example", RecoveryCause::Unknown);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Recovery Unknown -> RequestGlobalReset scope=x.example level=0\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->action, RecoveryAction::RequestGlobalReset);
  // A global reset advances all three rotations at once, as part of the call itself.
  EXPECT_EQ(resolver_rotation(), 1u);
  EXPECT_EQ(address_rotation(), 1u);
  EXPECT_EQ(tls_fingerprint_rotation(), 1u);
  // The routing reset may finish after run_recovery has returned, so the generation is waited for.
  EXPECT_TRUE(test::wait_until([&] { return core::snapshot_generations().routing == before.routing + 1; }));
  const auto after = core::snapshot_generations();
  // Work tied to the network or configuration generation stays valid: a routing reset moves
  // neither.
  EXPECT_EQ(after.network, before.network);
  EXPECT_EQ(after.configuration, before.configuration);
}

// A start or stop holds the active-session lock while it waits for its
// listener, which may need a runtime worker: a reporter never waits for
// that lock. The reset runs once the lock is free.
TEST_F(RunRecovery, BusySessionLockDoesNotBlockTheReporter) {
  const auto before = core::snapshot_generations();
  // Kept in an optional so that the lock can be released in the middle of the test.
  auto held = std::make_optional(engine::lock_active_session());
  // The report runs on a thread of its own, so this thread can keep the lock and time how long the
  // reporter takes.
  auto report = std::async(std::launch::async, [] {
    testing::internal::CaptureStderr();
    auto d = recover_with_generation("busy.example", RecoveryCause::Unknown);
    testing::internal::GetCapturedStderr();
    return d;
  });
  ASSERT_EQ(report.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(report.get().action, RecoveryAction::RequestGlobalReset);
  EXPECT_EQ(tls_fingerprint_rotation(), 1u);  // advanced at once
  // Gives a reset that ignores the lock time to show itself before the generation is compared.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(core::snapshot_generations().routing, before.routing);
  // Frees the lock, and the reset that was put off can run.
  held.reset();
  EXPECT_TRUE(test::wait_until([&] { return core::snapshot_generations().routing == before.routing + 1; }));
}

TEST_F(RunRecovery, ClearForKeyForgetsAndClosesCircuit) {
  testing::internal::CaptureStderr();
  // This cause is chosen because it leaves both a policy entry and an open circuit to clear.
  run_recovery(core::snapshot_generations(), "Edge.Example", RecoveryCause::HttpUpgradeRejected);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(circuit("edge.example"));
  // The mixed-case name has to reach both the policy entry and the circuit, which are kept under
  // the lower-case key.
  clear_recovery_for_key("Edge.Example");
  clear_recovery_for_key("never.example");  // no entry: still asks for the circuit to close
  EXPECT_FALSE(engine_recovery_policy().entry("edge.example"));
  EXPECT_FALSE(circuit("edge.example"));
}

// Runs without an injected clock. Readings start at 1 because the policy does not store 0 as a
// time.
TEST(RecoveryClock, NeverZeroAndMonotonic) {
  const uint64_t a = recovery_clock_ms();
  const uint64_t b = recovery_clock_ms();
  EXPECT_GE(a, 1u);
  // Equal is allowed, as two calls can fall into the same millisecond.
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace zelpor::net
