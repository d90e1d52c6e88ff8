// Dials, sessions and the tunnel acquisition on loopback: against the test
// peer, against a UDP sink that never answers, and with the engine-wide
// profile, registry and breaker as the engine uses them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "awg/acquire.h"
#include "awg/breaker.h"
#include "awg/byte_order.h"
#include "awg/ini.h"
#include "awg/ip_udp.h"
#include "awg/responder.h"
#include "awg/status.h"
#include "awg/tunnel_support.h"
#include "awg/warp.h"
#include "awg/wire_profiles.h"
#include "engine/c_api.h"
#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "support/stderr_capture.h"

namespace zelpor::awg {
namespace {

using namespace std::chrono_literals;
using zelpor::test::StderrCapture;
using Lines = std::vector<std::string>;
using test::matching;

// A profile for the test peer, which is created with matching keys.
struct PeerProfile {
  explicit PeerProfile(peer::ResponderSettings settings = {}) {
    settings.private_key = peer::random_private_key();
    config = test::client_profile(peer::x25519_base(settings.private_key));
    std::copy_n(config.public_key.begin(), 32, settings.initiator_public_key.begin());
    responder = std::make_unique<peer::UdpResponder>(settings);
    config.endpoint = responder->endpoint();
  }
  AwgConfig config;
  std::unique_ptr<peer::UdpResponder> responder;
};

std::string stage_line(const AwgConfig& c, std::string_view stage, std::string_view endpoint,
                       std::string_view message) {
  return fmt::format("[profile='{}', stage='{}', endpoint='{}'] {}", c.profile_name, stage, endpoint,
                     message);
}

std::optional<AwgFlow> acquire(std::string target, rt::CancellationToken cancel = {}) {
  return test::run(awg_acquire_tunnel(std::move(target), std::move(cancel)));
}

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_verbose_logging(true);
    reset_awg_status_counters();
    reset_awg_circuit_breaker();
  }
  void TearDown() override {
    drop_active_session();
    core::set_verbose_logging(false);
  }
};

TEST_F(Tunnel, ADeadEndpointGetsJunkThenI1ThenFourNewInitiationsAndTimesOut) {
  test::UdpSink sink;
  AwgConfig config = test::client_profile({}, sink.endpoint());
  config.obfuscation.jc = 3;
  config.obfuscation.jmin = config.obfuscation.jmax = 100;
  config.obfuscation.i1_packet = std::vector<uint8_t>{0xC0, 0xFF, 0xEE};
  config.obfuscation.s1 = 8;
  StderrCapture log;
  auto dialled = test::dial(config, 2500);
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error(), stage_line(config, "handshake_timeout", sink.endpoint(),
                                        "AWG handshake timed out after 2500ms (4 attempts)"));
  ASSERT_TRUE(zelpor::test::wait_until([&] { return sink.datagrams().size() >= 8; }));
  EXPECT_EQ(sink.lengths(), (std::vector<std::size_t>{100, 100, 100, 3, 156, 156, 156, 156}));
  const auto datagrams = sink.datagrams();
  EXPECT_EQ(datagrams[3], (std::vector<uint8_t>{0xC0, 0xFF, 0xEE}));
  std::set<uint32_t> indices;
  for (std::size_t i = 4; i < 8; ++i) indices.insert(load_le32(datagrams[i].data() + 8 + 4));
  EXPECT_EQ(indices.size(), 4u);  // every retransmission a handshake of its own
  // The retransmissions wait 250 ms, then 1.5 times the last wait plus up
  // to 99 ms: never less than 250, 375 and 562.5 ms apart.
  const auto arrivals = sink.arrivals();
  const std::chrono::microseconds least_gaps[] = {250000us, 375000us, 562500us};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(arrivals[5 + i] - arrivals[4 + i], least_gaps[i]) << "retransmission " << i + 1;
  }
  EXPECT_EQ(awg_status_snapshot().init_sent, 4u);

  const Lines lines = log.lines();
  const auto ep = sink.endpoint();
  EXPECT_EQ(matching(lines, "stage='send_junk'"),
            Lines{"[DEBUG] " + stage_line(config, "send_junk", ep,
                                          "sending 3 junk packets (length 100..=100) to disrupt TSPU DPI signatures")});
  EXPECT_EQ(matching(lines, "stage='send_i1'"),
            Lines{"[DEBUG] " + stage_line(config, "send_i1", ep, "sending 3 bytes I1 initial camouflage packet")});
  EXPECT_EQ(matching(lines, "stage='retransmit_initiation'"),
            (Lines{"[DEBUG] " + stage_line(config, "retransmit_initiation", ep, "retransmitting initiation (attempt 2/4)"),
                   "[DEBUG] " + stage_line(config, "retransmit_initiation", ep, "retransmitting initiation (attempt 3/4)"),
                   "[DEBUG] " + stage_line(config, "retransmit_initiation", ep, "retransmitting initiation (attempt 4/4)")}));
}

TEST_F(Tunnel, DialFailuresNameTheirStage) {
  test::UdpSink sink;
  AwgConfig config = test::client_profile({}, sink.endpoint());
  config.private_key = Key32();
  EXPECT_EQ(test::dial(config).error(),
            stage_line(config, "validate_credentials", sink.endpoint(), "AWG private key not configured"));

  config = test::client_profile({}, "no-such-peer.invalid:51820");
  const std::string dns = test::dial(config).error();
  EXPECT_TRUE(dns.starts_with(stage_line(config, "dns_lookup", config.endpoint, "DNS lookup failed: "))) << dns;

  config = test::client_profile({}, sink.endpoint());
  EXPECT_EQ(test::dial(config, 0).error(),
            stage_line(config, "handshake_timeout", sink.endpoint(), "AWG handshake timed out after 0ms (1 attempts)"));
  rt::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(test::dial(config, 2500, cancelled).error(),
            stage_line(config, "handshake_cancelled", sink.endpoint(), "AWG handshake cancelled"));
  ASSERT_TRUE(zelpor::test::wait_until([&] { return sink.datagrams().size() >= 2; }));
  EXPECT_EQ(sink.lengths(), (std::vector<std::size_t>{148, 148}));  // nothing before an initiation
}

TEST_F(Tunnel, TheSessionCountsDeliversAndEndsItsTasksOnCancel) {
  PeerProfile p;
  StderrCapture log;
  auto dialled = test::dial(p.config);
  ASSERT_TRUE(dialled.ok()) << dialled.error();
  const auto session = std::move(dialled).value();
  EXPECT_EQ(awg_status_snapshot().resp_received, 1u);
  auto flow = open_flow(session, "t");  // 40000
  ASSERT_FALSE(test::send_packet(session, test::udp_packet(40000, {'h', 'i'})));  // the peer learns the keypair
  ASSERT_TRUE(test::next_packet(*flow));

  const uint64_t counted = awg_status_snapshot().bytes_received;
  ASSERT_TRUE(p.responder->send_raw(std::vector<uint8_t>(3, 1)));  // too short to count
  ASSERT_TRUE(p.responder->send_raw(std::vector<uint8_t>(4, 1)));
  ASSERT_TRUE(zelpor::test::wait_until([&] { return awg_status_snapshot().bytes_received == counted + 4; }));
  // Unmapped port, then an ICMP error quoting the flow's own datagram.
  ASSERT_TRUE(p.responder->send(test::udp_packet(7777, {'x'}, 40001)));
  std::vector<uint8_t> icmp(56, 0);
  icmp[0] = 0x45;
  icmp[3] = 56;
  icmp[9] = 1;
  icmp[20] = 3;
  icmp[28] = 0x45;
  icmp[48] = 40000 >> 8;
  icmp[49] = 40000 & 0xFF;
  ASSERT_TRUE(p.responder->send(icmp));
  const auto quoted = test::next_packet(*flow);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, icmp);

  cancel_session(*session);
  EXPECT_FALSE(test::next_packet(*flow));  // the flow's queue closed with the session
  // The three tasks end and let the session go: only this test and the
  // flow hold it now.
  ASSERT_TRUE(zelpor::test::wait_until([&] { return session.use_count() == 2; }));
  const Lines lines = log.lines();
  EXPECT_EQ(matching(lines, "stage='handshake_completed'").size(), 1u);
  EXPECT_EQ(matching(lines, "unmapped local port"), Lines{"[DEBUG] AWG: dropped packet for unmapped local port 40001"});
  Lines stopped = matching(lines, "loop stopped");  // the tasks end in any order
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (Lines{"[DEBUG] AWG: background peer UDP rx loop stopped on cancellation",
                            "[DEBUG] AWG: background peer timer loop stopped"}));
}

TEST_F(Tunnel, TheReceiveLoopOutlivesARefusedPortAndTakesDatagramsOfTheProfilesMtu) {
  PeerProfile p;
  test::UdpRelay relay(p.responder->port());
  p.config.endpoint = relay.endpoint();
  p.config.mtu = 9000;
  auto session = test::dial(p.config).value();
  auto flow = open_flow(session, "t");
  StderrCapture log;
  // Sends to a closed port come back as "connection refused" on the
  // session's socket; the receive loop takes that as a passing error.
  relay.close_port();
  for (int i = 0; i < 3; ++i) {
    (void)test::send_packet(session, test::udp_packet(40000, {'x'}));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(relay.reopen_port());
  const std::vector<uint8_t> large(8000, 0xA5);  // far beyond 2048 bytes, within the MTU
  ASSERT_FALSE(test::send_packet(session, test::udp_packet(40000, large)));
  const auto echoed = test::next_packet(*flow);
  ASSERT_TRUE(echoed) << log.text();
  EXPECT_EQ(test::parse_ipv4_udp(*echoed)->payload, large);
  const Lines lines = log.lines();
  EXPECT_FALSE(matching(lines, "[DEBUG] AWG: transient UDP socket error in rx loop: ").empty());
  EXPECT_TRUE(matching(lines, "[WARN] AWG: UDP socket error in rx loop").empty());
  EXPECT_TRUE(matching(lines, "rx loop stopped").empty());
  cancel_session(*session);
}

TEST_F(Tunnel, TheTimerRekeysARunningSessionAndItKeepsCarryingPackets) {
  PeerProfile p;
  AwgTimers timers;
  timers.rekey_after_time = 1s;
  p.config.timers = timers;
  auto session = test::dial(p.config).value();
  auto flow = open_flow(session, "t");
  StderrCapture log;
  for (int round = 0; round < 3; ++round) {
    const uint32_t before = session->peer->current()->local_index;
    ASSERT_TRUE(zelpor::test::wait_until([&] { return session->peer->current()->local_index != before; }));
    ASSERT_FALSE(test::send_packet(session, test::udp_packet(40000, {static_cast<uint8_t>(round)})));
    const auto echoed = test::next_packet(*flow);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(test::parse_ipv4_udp(*echoed)->payload, (std::vector<uint8_t>{static_cast<uint8_t>(round)}));
  }
  const Lines lines = log.lines();
  EXPECT_GE(matching(lines, "AWG: handshake response processed; session keypair rotated").size(), 3u);
  EXPECT_GE(matching(lines, "AWG: background timer triggered rekey initiation").size(), 3u);
  cancel_session(*session);
}

TEST_F(Tunnel, TwoAcquisitionsAtOnceMakeOneDial) {
  PeerProfile p;
  awg_config().set(p.config);
  StderrCapture log;
  auto both = []() -> rt::Task<std::pair<std::optional<AwgFlow>, std::optional<AwgFlow>>> {
    const auto ex = rt::without_strand(co_await rt::current_executor());
    auto first = rt::spawn(ex, awg_acquire_tunnel("a", {}));
    auto second = rt::spawn(ex, awg_acquire_tunnel("b", {}));
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::pair(std::move(*a), std::move(*b));
  };
  auto [a, b] = test::run(both());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->session(), b->session());
  EXPECT_EQ(a->session(), active_awg_session());
  EXPECT_EQ((std::set<uint16_t>{a->local_port(), b->local_port()}), (std::set<uint16_t>{40000, 40001}));
  EXPECT_EQ(p.responder->journal().initiations.size(), 1u);
  EXPECT_EQ(matching(log.lines(), "stage='primary_success'"),
            Lines{stage_line(p.config, "primary_success", p.config.endpoint,
                             "single-flight dial established primary peer session")});
  const AwgStatusSnapshot status = awg_status_snapshot();
  EXPECT_EQ(status.init_sent, 1u);
  EXPECT_EQ(status.resp_received, 1u);
  EXPECT_GE(status.bytes_received, kResponseLen);
  // A third one reuses the live session without dialling.
  EXPECT_EQ(acquire("c")->session(), a->session());
  EXPECT_EQ(p.responder->journal().initiations.size(), 1u);
}

TEST_F(Tunnel, ADeadPrimaryFailsOverToAFallbackThatBecomesTheEndpoint) {
  test::UdpSink dead;
  PeerProfile p;
  const std::string fallback = p.config.endpoint;
  p.config.endpoint = dead.endpoint();
  p.config.fallback_endpoints = {dead.endpoint(), fallback};
  awg_config().set(p.config);
  StderrCapture log;
  auto flow = acquire("echo");
  ASSERT_TRUE(flow);
  const Lines lines = log.lines();
  EXPECT_EQ(matching(lines, "stage='probing_fallbacks'"),
            Lines{"[WARN] " + stage_line(p.config, "probing_fallbacks", dead.endpoint(),
                                         "primary endpoint failed; probing 2 fallback candidates (overall deadline 7s)...")});
  EXPECT_EQ(matching(lines, "stage='probe_candidate'").size(), 1u);  // the primary itself is skipped
  EXPECT_EQ(matching(lines, "stage='failover_success'"),
            Lines{stage_line(p.config, "failover_success", fallback, "active endpoint switched successfully")});
  const AwgStatusSnapshot status = awg_status_snapshot();
  EXPECT_EQ(status.endpoint, fallback);
  EXPECT_EQ(status.breaker_failures, 0u);
  EXPECT_EQ(awg_config().get().fallback_endpoints, (std::vector<std::string>{dead.endpoint(), fallback}));
  EXPECT_EQ(flow->session()->config->endpoint, fallback);
  ASSERT_FALSE(test::send_packet(flow->session(), test::udp_packet(flow->local_port(), {'f'})));
  EXPECT_TRUE(test::next_packet(*flow));
}

TEST_F(Tunnel, AFailedAcquisitionOpensTheBreakerAndTheNextOneFailsFast) {
  test::UdpSink dead;
  AwgConfig config = test::client_profile({}, dead.endpoint());
  awg_config().set(config);
  StderrCapture log;
  EXPECT_FALSE(acquire("10.0.0.1:53"));
  const std::size_t sent = dead.datagrams().size();
  AwgStatusSnapshot status = awg_status_snapshot();
  EXPECT_EQ(status.breaker_failures, 1u);
  EXPECT_TRUE(status.breaker_open);
  EXPECT_FALSE(acquire("10.0.0.1:53"));
  const Lines lines = log.lines();
  EXPECT_EQ(matching(lines, "stage='no_viable_fallbacks'"),
            Lines{"[WARN] " + stage_line(config, "no_viable_fallbacks", dead.endpoint(),
                                         "primary endpoint failed; no fallback endpoints configured for profile")});
  EXPECT_EQ(matching(lines, "stage='primary_failed'").size(), 1u);
  EXPECT_EQ(matching(lines, "stage='circuit_breaker_open'"),
            Lines{"[DEBUG] " + stage_line(config, "circuit_breaker_open", dead.endpoint(),
                                          "circuit breaker is open; failing fast without dial storm")});
  EXPECT_EQ(matching(lines, "AWG circuit breaker: failure recorded (consecutive=1); open for ").size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dead.datagrams().size(), sent);  // the second acquisition sent nothing

  // Resetting the tunnel and starting the VPN each close the breaker.
  const std::pair<const char*, void (*)()> closers[] = {
      {"ResetAwgTunnel", [] { ResetAwgTunnel(); }},
      {"StartVpn", [] {
         EXPECT_EQ(StartVpn(42, 1), 0);
         StopVpn();
       }},
  };
  for (const auto& [name, close] : closers) {
    awg_circuit_breaker().write([](AwgCircuitBreaker& b) { breaker_record_failure(b); });
    ASSERT_TRUE(awg_status_snapshot().breaker_open);
    close();
    status = awg_status_snapshot();
    EXPECT_EQ(status.breaker_failures, 0u) << name;
    EXPECT_FALSE(status.breaker_open) << name;
  }
}

TEST_F(Tunnel, ADroppedAcquisitionLeavesTheBreakerAndFreesTheDialLock) {
  test::UdpSink dead;
  awg_config().set(test::client_profile({}, dead.endpoint()));
  StderrCapture quiet;
  // The caller's own bound ends the acquisition in the middle of its dial.
  auto bounded = test::run(rt::timeout(300ms, awg_acquire_tunnel("a", {})));
  EXPECT_FALSE(bounded.ok());
  AwgStatusSnapshot status = awg_status_snapshot();
  EXPECT_EQ(status.breaker_failures, 0u);
  EXPECT_FALSE(status.breaker_open);
  // The next acquisition takes the dial lock at once and dials.
  test::UdpSink next;
  awg_config().set(test::client_profile({}, next.endpoint()));
  EXPECT_FALSE(acquire("b"));
  EXPECT_EQ(matching(quiet.lines(), "timed out waiting for AWG_DIAL_MUTEX").size(), 0u);
  EXPECT_TRUE(zelpor::test::wait_until([&] { return next.datagrams().size() >= 4; }));
  EXPECT_EQ(awg_status_snapshot().breaker_failures, 1u);
}

TEST_F(Tunnel, WarpHostFallbacksOfACustomProfileAreFilteredAndNeverDialled) {
  test::UdpSink dead;
  AwgConfig config = test::client_profile({}, dead.endpoint());
  config.profile_name = "Custom AWG (" + dead.endpoint() + ")";
  config.fallback_endpoints = warp_fallback_endpoints();
  awg_config().set(config);
  StderrCapture log;
  EXPECT_FALSE(acquire("10.0.0.1:53"));
  const Lines lines = log.lines();
  Lines filtered;
  for (const auto& entry : WARP_FALLBACK_ENDPOINTS) {
    filtered.push_back("[WARN] " + stage_line(config, "probe_candidate_filtered", entry,
                                              "skipping alien Cloudflare Anycast endpoint for custom profile"));
  }
  EXPECT_EQ(matching(lines, "stage='probe_candidate_filtered'"), filtered);
  EXPECT_TRUE(matching(lines, "stage='probe_candidate'").empty());
  EXPECT_TRUE(matching(lines, "stage='dns_lookup'").empty());
  EXPECT_EQ(matching(lines, "stage='all_fallbacks_exhausted'"),
            Lines{"[WARN] " + stage_line(config, "all_fallbacks_exhausted", dead.endpoint(),
                                         "AWG tunnel acquire error for 10.0.0.1:53: all fallback endpoints "
                                         "exhausted; circuit breaker tripped")});
  EXPECT_EQ(dead.datagrams().size(), 4u);  // the primary's initiations only
  EXPECT_EQ(awg_status_snapshot().breaker_failures, 1u);
}

TEST_F(Tunnel, ANewSessionEndsTheOneItDisplacesAndAStaleDialIsNotRegistered) {
  PeerProfile first;
  PeerProfile second;
  awg_config().set(first.config);
  auto a = test::dial(first.config).value();
  auto b = test::dial(second.config).value();
  ASSERT_TRUE(install_awg_session(a));
  auto on_a = open_flow(a, "t");
  ASSERT_TRUE(install_awg_session(b));
  EXPECT_TRUE(a->cancel.is_cancelled());
  EXPECT_FALSE(test::next_packet(*on_a, 1s));
  EXPECT_EQ(active_awg_session(), b);

  // A profile written while a dial runs: the dial's session is dropped.
  auto c = test::run(dial_peer({}, first.config.endpoint, 2500)).value();
  StderrCapture quiet;
  ASSERT_TRUE(load_awg_config_ini("[Interface]\nPrivateKey = " + test::base64_of(first.config.private_key.bytes()) +
                                  "\nAddress = 10.9.0.2/32\n[Peer]\nPublicKey = " +
                                  test::base64_of(first.config.peer_public_key) + "\nEndpoint = " +
                                  first.config.endpoint + "\n") == std::nullopt);
  EXPECT_TRUE(b->cancel.is_cancelled());  // the profile writer ended the registered one
  EXPECT_EQ(active_awg_session(), nullptr);
  EXPECT_FALSE(install_awg_session(c));
  EXPECT_TRUE(c->cancel.is_cancelled());
  EXPECT_EQ(active_awg_session(), nullptr);
}

TEST_F(Tunnel, EngineCallsWakeTheRegisteredSessionsTimer) {
  PeerProfile p;
  auto session = test::dial(p.config).value();
  ASSERT_TRUE(install_awg_session(session));
  StderrCapture quiet;
  const std::pair<const char*, void (*)()> calls[] = {
      {"SetBatteryQoSLevel", [] { SetBatteryQoSLevel(1); }},
      {"OnScreenWakeup", [] { OnScreenWakeup(); }},
      {"SetAwgPersistentKeepalive", [] { SetAwgPersistentKeepalive(25); }},
  };
  for (const auto& [name, call] : calls) {
    auto woken = session->timer_wake.notified();
    call();
    EXPECT_TRUE(test::run(rt::timeout(1s, std::move(woken))).ok()) << name;
  }
  SetBatteryQoSLevel(0);
}

}  // namespace
}  // namespace zelpor::awg
