// Dials, sessions and the tunnel acquisition on loopback: against the test
// peer, against a UDP sink that never answers, and with the engine-wide
// profile, registry and breaker as the engine uses them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "awg/io/acquire.h"
#include "awg/io/awg_state.h"
#include "awg/io/breaker.h"
#include "awg/io/status.h"
#include "awg/ip_udp.h"
#include "awg/profile/ini.h"
#include "awg/profile/warp.h"
#include "awg/protocol/cookie.h"
#include "awg/protocol/handshake.h"
#include "awg/responder.h"
#include "awg/tunnel_support.h"
#include "awg/wire_profiles.h"
#include "core/byte_order.h"
#include "core/generations.h"
#include "engine/c_api.h"
#include "engine/session_api.h"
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

// The INI text of a profile with the keys and the endpoint of `c`.
std::string ini_of(const AwgConfig& c) {
  return "[Interface]\nPrivateKey = " + test::base64_of(c.private_key.bytes()) +
         "\nAddress = 10.9.0.2/32\n[Peer]\nPublicKey = " + test::base64_of(c.peer_public_key) +
         "\nEndpoint = " + c.endpoint + "\n";
}

// The engine's INI setter with that profile.
void set_awg_config_of(const AwgConfig& c) { EXPECT_EQ(SetAwgConfig(ini_of(c).c_str()), 0); }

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
    awg_state().drop_tunnel();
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
  for (std::size_t i = 4; i < 8; ++i) indices.insert(core::load_le32(datagrams[i].data() + 8 + 4));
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
            Lines{"[DEBUG] " +
                  stage_line(config, "send_junk", ep,
                             "sending 3 junk packets (length 100..=100) to disrupt TSPU DPI signatures")});
  EXPECT_EQ(
      matching(lines, "stage='send_i1'"),
      Lines{"[DEBUG] " + stage_line(config, "send_i1", ep, "sending 3 bytes I1 initial camouflage packet")});
  EXPECT_EQ(matching(lines, "stage='retransmit_initiation'"),
            (Lines{"[DEBUG] " + stage_line(config, "retransmit_initiation", ep,
                                           "retransmitting initiation (attempt 2/4)"),
                   "[DEBUG] " + stage_line(config, "retransmit_initiation", ep,
                                           "retransmitting initiation (attempt 3/4)"),
                   "[DEBUG] " + stage_line(config, "retransmit_initiation", ep,
                                           "retransmitting initiation (attempt 4/4)")}));
}

TEST_F(Tunnel, DialFailuresNameTheirStage) {
  test::UdpSink sink;
  AwgConfig config = test::client_profile({}, sink.endpoint());
  config.private_key = Key32();
  EXPECT_EQ(test::dial(config).error(),
            stage_line(config, "validate_credentials", sink.endpoint(), "AWG private key not configured"));

  config = test::client_profile({}, "no-such-peer.invalid:51820");
  const std::string dns = test::dial(config).error();
  EXPECT_TRUE(dns.starts_with(stage_line(config, "dns_lookup", config.endpoint, "DNS lookup failed: ")))
      << dns;

  config = test::client_profile({}, sink.endpoint());
  EXPECT_EQ(test::dial(config, 0).error(), stage_line(config, "handshake_timeout", sink.endpoint(),
                                                      "AWG handshake timed out after 0ms (1 attempts)"));
  ASSERT_TRUE(zelpor::test::wait_until([&] { return !sink.datagrams().empty(); }));
  // A dial whose token has fired already opens no socket: it sends nothing.
  rt::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(test::dial(config, 2500, cancelled).error(),
            stage_line(config, "handshake_cancelled", sink.endpoint(), "AWG handshake cancelled"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.lengths(), (std::vector<std::size_t>{148}));  // the timed-out dial's initiation only
}

// Junk datagrams between Jmin and Jmax bytes; a fixed size below 40 is
// raised to 40. The dial stops right after its first initiation.
TEST_F(Tunnel, JunkLengthsFollowTheRangeAndAFixedSizeIsAtLeastForty) {
  const struct {
    uint64_t jmin, jmax;
    std::size_t least, most;
  } cases[] = {{10, 10, 40, 40}, {100, 100, 100, 100}, {0, 10, 0, 10}, {50, 60, 50, 60}};
  for (const auto& c : cases) {
    test::UdpSink sink;
    AwgConfig config = test::client_profile({}, sink.endpoint());
    config.obfuscation.jc = 3;
    config.obfuscation.jmin = c.jmin;
    config.obfuscation.jmax = c.jmax;
    StderrCapture quiet;
    EXPECT_FALSE(test::dial(config, 0).ok());
    ASSERT_TRUE(zelpor::test::wait_until([&] { return sink.datagrams().size() >= 4; }));
    const auto lengths = sink.lengths();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_GE(lengths[i], c.least) << c.jmin << ".." << c.jmax;
      EXPECT_LE(lengths[i], c.most) << c.jmin << ".." << c.jmax;
    }
    EXPECT_EQ(lengths[3], kInitiationLen);
  }
}

// A peer whose answers come late, and which keeps only the handshake it
// took last (the test peer holds one session, as real peers do): the
// answers to the first initiations arrive only once the engine has sent
// two, three or four, so answers to earlier initiations come before the
// newest one's. The dial sends nothing more once the first answer is in
// and waits for the answer to the newest initiation, so the session starts
// on the keypair the peer kept and the first packet sent on it comes back
// without a resend.
TEST_F(Tunnel, ASlowPeersSessionStartsOnTheHandshakeItTookLast) {
  for (const std::size_t held_until : {2u, 3u, 4u}) {
    SCOPED_TRACE(held_until);
    peer::ResponderSettings settings;
    settings.answers_held_until_initiation = held_until;
    PeerProfile p(settings);
    reset_awg_status_counters();
    StderrCapture log;
    auto dialled = test::dial(p.config, 10000);
    ASSERT_TRUE(dialled.ok()) << dialled.error();
    const auto session = std::move(dialled).value();
    const auto initiations = p.responder->journal().initiations;
    ASSERT_GE(initiations.size(), held_until);
    const Lines lines = log.lines();
    EXPECT_TRUE(matching(lines, "stage='response_dropped'").empty());
    const uint32_t last_taken = core::load_le32(initiations.back().data() + 4);
    const Lines completed = matching(lines, "stage='handshake_completed'");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_NE(completed[0].find(fmt::format("local index 0x{:08x},", last_taken)), std::string::npos)
        << completed[0];
    EXPECT_EQ(session->peer->current()->local_index, last_taken);
    auto flow = open_flow(session, "t");
    const std::vector<uint8_t> payload{'s', 'l', 'o', 'w'};
    ASSERT_FALSE(test::send_packet(session, test::udp_packet(flow->local_port(), payload)));
    const auto answer = test::next_packet(*flow);
    ASSERT_TRUE(answer) << log.text();
    EXPECT_EQ(test::parse_ipv4_udp(*answer)->payload, payload);
    EXPECT_EQ(p.responder->journal().initiations.size(), initiations.size());
    cancel_session(*session);
  }
}

// A peer that slows down as the initiations come: the newest initiation's
// answer comes later than the first answer's round trip says, though
// within the margin the dial gives it (half that round trip). The dial
// still waits for it and starts on the handshake the peer took last.
TEST_F(Tunnel, TheNewestAnswerIsAwaitedPastTheFirstRoundTripWithinItsMargin) {
  peer::ResponderSettings settings;
  settings.answer_delay = 1000ms;
  settings.answer_delay_step = 120ms;
  PeerProfile p(settings);
  StderrCapture log;
  auto dialled = test::dial(p.config, 10000);
  ASSERT_TRUE(dialled.ok()) << dialled.error();
  const auto session = std::move(dialled).value();
  const auto initiations = p.responder->journal().initiations;
  ASSERT_GE(initiations.size(), 2u);
  const uint32_t last_taken = core::load_le32(initiations.back().data() + 4);
  EXPECT_EQ(session->peer->current()->local_index, last_taken) << log.text();
  EXPECT_TRUE(matching(log.lines(), "stage='start_on_answered'").empty());
  cancel_session(*session);
}

// The peer's answers come 1.8 s late: all four initiations are out before
// the first answer, and the newest one's answer would come after the
// caller, which gives up 3 s after it asked (as the route does), has given
// up. The dial starts the session in time on the latest initiation
// answered, the newest waiting as its rekey; when that answer comes the
// session moves onto the handshake the peer kept and carries packets.
TEST_F(Tunnel, AnAnswerDueAfterTheCallersDeadlineIsTakenAsTheSessionsRekey) {
  peer::ResponderSettings settings;
  settings.answer_delay = 1800ms;
  PeerProfile p(settings);
  StderrCapture log;
  const auto caller_deadline = std::chrono::steady_clock::now() + 3s;
  auto dialled = test::run(
      perform_handshake(p.config, tunnel_generation(), {}, std::nullopt, 2500, {}, caller_deadline));
  ASSERT_TRUE(dialled.ok()) << dialled.error();
  const auto session = std::move(dialled).value();
  const auto initiations = p.responder->journal().initiations;
  ASSERT_EQ(initiations.size(), 4u);
  const uint32_t newest = core::load_le32(initiations.back().data() + 4);
  EXPECT_NE(session->peer->current()->local_index, newest);
  EXPECT_TRUE(zelpor::test::wait_until([&] { return session->peer->current()->local_index == newest; }))
      << log.so_far();
  auto flow = open_flow(session, "t");
  const std::vector<uint8_t> payload{'f', 'a', 'r'};
  ASSERT_FALSE(test::send_packet(session, test::udp_packet(flow->local_port(), payload)));
  const auto answer = test::next_packet(*flow);
  ASSERT_TRUE(answer) << log.so_far();
  EXPECT_EQ(test::parse_ipv4_udp(*answer)->payload, payload);
  const Lines started = matching(log.lines(), "stage='start_on_answered'");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(
      started[0].find("the newest initiation was not answered before the caller's deadline; starting on "
                      "the latest answered one (local index 0x"),
      std::string::npos)
      << started[0];
  cancel_session(*session);
}

// A cookie reply that arrives after a later initiation went out is still
// taken: the cookie goes into the table and the newest initiation goes
// out again under it.
TEST_F(Tunnel, ALateCookieReplyIsTakenAndTheHandshakeCompletes) {
  peer::ResponderSettings settings;
  settings.under_load = true;
  settings.answer_delay = 400ms;
  PeerProfile p(settings);
  StderrCapture log;
  auto dialled = test::dial(p.config);
  ASSERT_TRUE(dialled.ok()) << dialled.error();
  const Lines lines = log.lines();
  EXPECT_FALSE(matching(lines, "stage='cookie_reply'").empty());
  EXPECT_TRUE(matching(lines, "stage='cookie_reply_dropped'").empty());
  EXPECT_TRUE(lookup_cookie(p.config.peer_public_key));
  cancel_session(*dialled.value());
}

// The cookie a dial was given serves the session's rekeys on the same
// socket: the loaded peer does not challenge them again.
TEST_F(Tunnel, TheDialsCookieServesTheSessionsRekeys) {
  peer::ResponderSettings settings;
  settings.under_load = true;
  PeerProfile p(settings);
  AwgTimers timers;
  timers.rekey_after_time = 1s;
  p.config.timers = timers;
  auto session = test::dial(p.config).value();
  EXPECT_EQ(p.responder->journal().cookie_replies, 1u);
  const uint32_t before = session->peer->current()->local_index;
  ASSERT_TRUE(zelpor::test::wait_until([&] { return session->peer->current()->local_index != before; }));
  const auto journal = p.responder->journal();
  EXPECT_EQ(journal.cookie_replies, 1u);
  EXPECT_GE(journal.responses, 2u);
  cancel_session(*session);
}

// With a pre-shared key the handshake mixes it in: the same key on both
// sides completes the handshake; without the peer's key the profile cannot
// verify the peer's response.
TEST_F(Tunnel, APresharedKeyMustMatchThePeers) {
  peer::Bytes32 psk{};
  peer::random_fill(psk);
  Key32 key(std::span<const uint8_t, 32>(psk.data(), 32));
  for (const bool engine_has_it : {true, false}) {
    SCOPED_TRACE(engine_has_it);
    peer::ResponderSettings settings;
    settings.preshared_key = psk;
    PeerProfile p(settings);
    if (engine_has_it) p.config.preshared_key = key;
    StderrCapture log;
    auto dialled = test::dial(p.config);
    if (!engine_has_it) {
      ASSERT_FALSE(dialled.ok());
      EXPECT_FALSE(matching(log.lines(), "stage='response_rejected'").empty());
      continue;
    }
    ASSERT_TRUE(dialled.ok()) << dialled.error();
    auto flow = open_flow(dialled.value(), "t");
    ASSERT_FALSE(test::send_packet(dialled.value(), test::udp_packet(flow->local_port(), {'k'})));
    EXPECT_TRUE(test::next_packet(*flow));
    cancel_session(*dialled.value());
  }
}

// The receive loop stamps the time of the last datagram: a session that
// sends and is answered stays live.
TEST_F(Tunnel, AnAnsweredSendKeepsTheSessionLive) {
  PeerProfile p;
  awg_config().set(p.config);
  auto session = test::dial(p.config).value();
  auto flow = open_flow(session, "t");
  const uint64_t started = session->last_rx_unix.load();
  ASSERT_TRUE(
      zelpor::test::wait_until([&] { return static_cast<uint64_t>(core::unix_time_secs()) > started; }));
  ASSERT_FALSE(test::send_packet(session, test::udp_packet(flow->local_port(), {'a'})));
  ASSERT_TRUE(test::next_packet(*flow));
  const uint64_t sent = session->last_tx_unix.load();
  EXPECT_GT(sent, started);
  EXPECT_GE(session->last_rx_unix.load(), sent);
  EXPECT_TRUE(check_liveness(*session, sent + 14));
  cancel_session(*session);
}

TEST_F(Tunnel, TheSessionCountsDeliversAndEndsItsTasksOnCancel) {
  PeerProfile p;
  StderrCapture log;
  auto dialled = test::dial(p.config);
  ASSERT_TRUE(dialled.ok()) << dialled.error();
  const auto session = std::move(dialled).value();
  EXPECT_EQ(awg_status_snapshot().resp_received, 1u);
  auto flow = open_flow(session, "t");  // 40000
  ASSERT_FALSE(
      test::send_packet(session, test::udp_packet(40000, {'h', 'i'})));  // the peer learns the keypair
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
  EXPECT_EQ(matching(lines, "unmapped local port"),
            Lines{"[DEBUG] AWG: dropped packet for unmapped local port 40001"});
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
  EXPECT_EQ(
      matching(lines, "stage='probing_fallbacks'"),
      Lines{"[WARN] " +
            stage_line(p.config, "probing_fallbacks", dead.endpoint(),
                       "primary endpoint failed; probing 2 fallback candidates (overall deadline 7s)...")});
  EXPECT_EQ(matching(lines, "stage='probe_candidate'").size(), 1u);  // the primary itself is skipped
  EXPECT_EQ(
      matching(lines, "stage='failover_success'"),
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
  EXPECT_EQ(
      matching(lines, "stage='no_viable_fallbacks'"),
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
      {"StartVpn",
       [] {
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

// A caller that gives up is never the peer's failure: the dial it started
// goes on in its own task. When the peer is dead, the failure counted is the
// dial's own, once its time is up; when the peer answers, the session is
// registered for the next caller, which takes it without dialling.
TEST_F(Tunnel, ADroppedAcquisitionsDialGoesOnAndLeavesItsOutcome) {
  {
    SCOPED_TRACE("a dead peer, the caller's own bound");
    test::UdpSink dead;
    awg_config().set(test::client_profile({}, dead.endpoint()));
    StderrCapture quiet;
    auto bounded = test::run(rt::timeout(300ms, awg_acquire_tunnel("a", {})));
    EXPECT_FALSE(bounded.ok());
    EXPECT_EQ(awg_status_snapshot().breaker_failures, 0u);
    ASSERT_TRUE(zelpor::test::wait_until([] { return awg_status_snapshot().breaker_failures == 1; }, 10s))
        << quiet.so_far();
    EXPECT_EQ(dead.datagrams().size(), 4u);  // the primary dial ran to its time-out
    EXPECT_EQ(matching(quiet.lines(), "stage='no_viable_fallbacks'").size(), 1u);
    reset_awg_circuit_breaker();
  }
  {
    SCOPED_TRACE("a slow peer, the caller cancelled");
    peer::ResponderSettings slow;
    slow.answer_delay = 1800ms;
    PeerProfile p(slow);
    awg_config().set(p.config);
    StderrCapture log;
    rt::CancellationToken closed;
    std::thread closer([&] {
      std::this_thread::sleep_for(1s);  // the association closes before any answer
      closed.cancel();
    });
    auto given_up = test::run(rt::run_until_cancelled(closed, awg_acquire_tunnel("a", closed)));
    closer.join();
    EXPECT_FALSE(given_up);
    ASSERT_TRUE(zelpor::test::wait_until([] { return active_awg_session() != nullptr; }, 10s))
        << log.so_far();
    const AwgStatusSnapshot status = awg_status_snapshot();
    EXPECT_EQ(status.breaker_failures, 0u);
    EXPECT_FALSE(status.breaker_open);
    const std::size_t initiations = p.responder->journal().initiations.size();
    auto flow = acquire("b");
    ASSERT_TRUE(flow) << log.so_far();
    EXPECT_EQ(flow->session(), active_awg_session());
    EXPECT_EQ(p.responder->journal().initiations.size(), initiations);  // no new dial
    EXPECT_TRUE(matching(log.lines(), "stage='handshake_cancelled'").empty());
  }
}

// A user who corrects a dead endpoint is served at once: every profile
// writer closes the breaker that the dead endpoint opened.
TEST_F(Tunnel, EveryProfileWriterClosesTheBreakerAndTheNextFlowDialsTheNewProfile) {
  const std::pair<const char*, void (*)(const AwgConfig&)> writers[] = {
      {"SetAwgConfig", set_awg_config_of},
      {"SetAwgConfigParams",
       [](const AwgConfig& live) {
         SetAwgConfigParams(live.endpoint.c_str(), test::base64_of(live.private_key.bytes()).c_str(), "",
                            test::base64_of(live.peer_public_key).c_str(), "10.9.0.2", 0, 0, 0, 0, 0, 0, 0, 0,
                            0);
       }},
      {"ApplyAwgWarpPreset",
       [](const AwgConfig& live) {
         awg_config().write([&](AwgConfig& c) {
           c.endpoint = live.endpoint;
           c.private_key = live.private_key;
           c.public_key = live.public_key;
           c.peer_public_key = live.peer_public_key;
         });
         ApplyAwgWarpPreset();
       }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    test::UdpSink dead;
    awg_config().set(test::client_profile({}, dead.endpoint()));
    StderrCapture log;
    EXPECT_FALSE(acquire("10.0.0.1:53"));
    ASSERT_TRUE(awg_status_snapshot().breaker_open);
    PeerProfile p;
    write(p.config);
    AwgStatusSnapshot status = awg_status_snapshot();
    EXPECT_FALSE(status.breaker_open);
    EXPECT_EQ(status.breaker_failures, 0u);
    auto flow = acquire("10.0.0.1:53");
    ASSERT_TRUE(flow) << log.text();
    EXPECT_EQ(flow->session()->config->endpoint, p.config.endpoint);
    awg_state().drop_tunnel();
  }
}

// The route's own time limit ends an acquisition in the middle of its
// failover: the failover goes on without it, to the last fallback, and
// records the failure once they have all failed, so that the targets that
// keep coming fail fast instead of each dialling every endpoint again.
TEST_F(Tunnel, AFailoverItsCallerDroppedRunsToItsEndAndThenOpensTheBreaker) {
  test::UdpSink dead;
  test::UdpSink dead_fallback;
  test::UdpSink another_dead_fallback;
  AwgConfig config = test::client_profile({}, dead.endpoint());
  config.fallback_endpoints = {dead_fallback.endpoint(), another_dead_fallback.endpoint()};
  awg_config().set(config);
  StderrCapture log;
  auto bounded = test::run(rt::timeout(3s, awg_acquire_tunnel("a", {})));
  EXPECT_FALSE(bounded.ok());
  // Dropped in the failover, which goes on: no failure yet.
  ASSERT_NE(log.so_far().find("stage='probe_candidate'"), std::string::npos);
  EXPECT_EQ(awg_status_snapshot().breaker_failures, 0u);
  ASSERT_TRUE(zelpor::test::wait_until([] { return awg_status_snapshot().breaker_open; }, 15s))
      << log.so_far();
  EXPECT_EQ(awg_status_snapshot().breaker_failures, 1u);
  EXPECT_EQ(another_dead_fallback.datagrams().size(), 4u);  // the last fallback was dialled in full
  const Lines lines = log.lines();
  EXPECT_EQ(matching(lines, "stage='probe_failed'").size(), 2u);
  EXPECT_EQ(matching(lines, "stage='all_fallbacks_exhausted'"),
            Lines{"[WARN] " + stage_line(config, "all_fallbacks_exhausted", dead.endpoint(),
                                         "AWG tunnel acquire error for a: all fallback endpoints exhausted; "
                                         "circuit breaker tripped")});
  const std::size_t sent =
      dead.datagrams().size() + dead_fallback.datagrams().size() + another_dead_fallback.datagrams().size();
  StderrCapture next;
  EXPECT_FALSE(acquire("b"));  // fails fast: nothing dialled
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(
      dead.datagrams().size() + dead_fallback.datagrams().size() + another_dead_fallback.datagrams().size(),
      sent);
  EXPECT_EQ(matching(next.lines(), "stage='circuit_breaker_open'").size(), 1u);
}

// What ends the tunnel's work ends a failover that outlived its caller: a
// profile write, a tunnel reset, a new network, a stop. The dead endpoints
// receive nothing more: from the moment StopProxy has returned, and, after
// the others, once the failover's wait in progress has seen the change.
// After a profile write the dial lock is free at once for the new profile.
TEST_F(Tunnel, WhatEndsTheTunnelsWorkEndsAFailoverItsCallerDropped) {
  struct Row {
    const char* name;
    void (*end)(const AwgConfig& live);
    bool at_return;  // nothing may arrive once the call has returned
  };
  const Row rows[] = {
      {"SetAwgConfig", set_awg_config_of, false},
      {"ResetAwgTunnel", [](const AwgConfig&) { ResetAwgTunnel(); }, false},
      {"SetNetworkGeneration",
       [](const AwgConfig&) {
         SetNetworkGeneration(static_cast<int64_t>(core::read_network_generation() + 1));
       },
       false},
      {"StopProxy", [](const AwgConfig&) { StopProxy(); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_awg_circuit_breaker();
    std::vector<std::unique_ptr<test::UdpSink>> dead;
    for (int i = 0; i < 4; ++i) dead.push_back(std::make_unique<test::UdpSink>());
    AwgConfig config = test::client_profile({}, dead[0]->endpoint());
    config.fallback_endpoints = {dead[1]->endpoint(), dead[2]->endpoint(), dead[3]->endpoint()};
    awg_config().set(config);
    StderrCapture log;
    auto bounded = test::run(rt::timeout(3s, awg_acquire_tunnel("a", {})));
    EXPECT_FALSE(bounded.ok());
    ASSERT_TRUE(zelpor::test::wait_until([&] { return !dead[1]->datagrams().empty(); })) << log.so_far();
    PeerProfile live;
    row.end(live.config);
    if (!row.at_return) std::this_thread::sleep_for(300ms);
    const auto from = std::chrono::system_clock::now();
    if (std::string_view(row.name) == "SetAwgConfig") {
      auto flow = acquire("b");  // the dial lock is not held by the old failover
      EXPECT_TRUE(flow) << log.so_far();
      if (flow) {
        EXPECT_EQ(flow->session()->config->endpoint, live.config.endpoint);
      }
    }
    std::this_thread::sleep_for(2500ms);
    std::size_t late = 0;
    for (const auto& sink : dead) {
      for (const auto arrival : sink->arrivals()) late += arrival >= from ? 1 : 0;
    }
    EXPECT_EQ(late, 0u) << log.so_far();
    EXPECT_TRUE(matching(log.lines(), "stage='all_fallbacks_exhausted'").empty());
    EXPECT_EQ(awg_status_snapshot().breaker_failures, 0u);
    awg_state().drop_tunnel();
  }
}

// A profile written while an acquisition of the old one dials: the write
// ends the old dial, whose end is not held against the new profile; the
// next acquisition dials the new one at once.
TEST_F(Tunnel, AProfileWriteEndsTheOldProfilesDialAndLeavesTheBreakerClosed) {
  test::UdpSink dead;
  awg_config().set(test::client_profile({}, dead.endpoint()));
  StderrCapture log;
  std::optional<AwgFlow> old_flow;
  std::thread acquisition([&] { old_flow = acquire("a"); });
  ASSERT_TRUE(zelpor::test::wait_until([&] { return !dead.datagrams().empty(); }));  // it dials
  PeerProfile p;
  const std::string ini = ini_of(p.config);
  ASSERT_EQ(load_awg_config_ini(ini), std::nullopt);
  acquisition.join();
  EXPECT_FALSE(old_flow);
  const Lines lines = log.lines();
  EXPECT_EQ(matching(lines, "stage='handshake_cancelled'").size(), 1u) << log.text();
  EXPECT_TRUE(matching(lines, "stage='no_viable_fallbacks'").empty());
  const AwgStatusSnapshot status = awg_status_snapshot();
  EXPECT_EQ(status.breaker_failures, 0u);
  EXPECT_FALSE(status.breaker_open);
  auto flow = acquire("b");
  ASSERT_TRUE(flow) << log.text();
  EXPECT_EQ(flow->session()->config->endpoint, p.config.endpoint);
}

// The route's time limit (3 s) drops the acquisition in the middle of its
// failover. The failover goes on without it and registers the live second
// fallback it reaches behind a dead first one; a later acquisition takes
// that session without dialling the dead primary again.
TEST_F(Tunnel, AFailoverDroppedByItsCallerGoesOnAndServesTheNextCaller) {
  test::UdpSink dead;
  test::UdpSink dead_fallback;
  PeerProfile live;
  AwgConfig config = live.config;
  config.endpoint = dead.endpoint();
  config.fallback_endpoints = {dead_fallback.endpoint(), live.config.endpoint};
  awg_config().set(config);
  StderrCapture log;
  std::optional<AwgFlow> flow;
  int acquisitions = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!flow && std::chrono::steady_clock::now() < until) {
    // A new target every second, each bounded as the route bounds it.
    auto bounded = test::run(rt::timeout(3s, awg_acquire_tunnel(fmt::format("t{}", ++acquisitions), {})));
    if (bounded.ok() && bounded.value()) {
      flow = std::move(bounded).value();
    } else {
      std::this_thread::sleep_for(1s);
    }
  }
  ASSERT_TRUE(flow) << acquisitions << " acquisitions\n" << log.text();
  EXPECT_EQ(flow->session()->config->endpoint, live.config.endpoint);
  const Lines lines = log.lines();
  EXPECT_EQ(matching(lines, "stage='primary_dial'").size(), 1u);
  EXPECT_EQ(matching(lines, "stage='failover_success'").size(), 1u);
  EXPECT_EQ(awg_status_snapshot().breaker_failures, 0u);
  ASSERT_FALSE(test::send_packet(flow->session(), test::udp_packet(flow->local_port(), {'f'})));
  EXPECT_TRUE(test::next_packet(*flow));
}

// A dead primary and five dead fallbacks before a live sixth, the length of
// the WARP preset's list, with a new target every second, each bounded as
// the route bounds it: the failover outlasts its callers, stops at its
// overall deadline with fallbacks left (no failure: it was still getting
// somewhere), and the next acquisition goes on from there to the live
// one. The first flow comes within 15 s of the first target.
TEST_F(Tunnel, FiveDeadFallbacksThenALiveOneAreGoneThroughWithinFifteenSeconds) {
  test::UdpSink dead;
  std::vector<std::unique_ptr<test::UdpSink>> dead_fallbacks;
  PeerProfile live;
  AwgConfig config = live.config;
  config.endpoint = dead.endpoint();
  config.fallback_endpoints.clear();
  for (int i = 0; i < 5; ++i) {
    dead_fallbacks.push_back(std::make_unique<test::UdpSink>());
    config.fallback_endpoints.push_back(dead_fallbacks.back()->endpoint());
  }
  config.fallback_endpoints.push_back(live.config.endpoint);
  awg_config().set(config);
  StderrCapture log;
  const rt::Executor ex = core::engine_executor();
  std::vector<rt::JoinHandle<rt::Result<std::optional<AwgFlow>, rt::TimedOut>>> targets;
  const auto started = std::chrono::steady_clock::now();
  std::optional<AwgFlow> flow;
  std::optional<std::chrono::steady_clock::duration> first_flow_after;
  uint32_t most_failures = 0;
  while (!first_flow_after && std::chrono::steady_clock::now() - started < 40s) {
    targets.push_back(
        rt::spawn(ex, rt::timeout(3s, awg_acquire_tunnel(fmt::format("t{}", targets.size()), {}))));
    const auto next_target = std::chrono::steady_clock::now() + 1s;
    while (!first_flow_after && std::chrono::steady_clock::now() < next_target) {
      most_failures = std::max(most_failures, awg_status_snapshot().breaker_failures);
      for (auto& target : targets) {
        if (!target.is_finished()) continue;
        auto result = test::run(target.join());
        if (result && result->ok() && result->value()) {
          flow = std::move(result->value());
          first_flow_after = std::chrono::steady_clock::now() - started;
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(first_flow_after) << log.text();
  const auto seconds = std::chrono::duration<double>(*first_flow_after).count();
  RecordProperty("first_flow_after_ms", static_cast<int>(seconds * 1000));
  EXPECT_LT(seconds, 15.0) << log.text();
  EXPECT_EQ(flow->session()->config->endpoint, live.config.endpoint);
  EXPECT_EQ(most_failures, 0u);
  for (const auto& fallback : dead_fallbacks) EXPECT_FALSE(fallback->datagrams().empty());
  const Lines lines = log.lines();
  EXPECT_EQ(matching(lines, "stage='primary_dial'").size(), 1u);
  EXPECT_EQ(matching(lines, "stage='failover_overall_timeout'").size(), 1u);
  EXPECT_EQ(matching(lines, "stage='failover_resumed'").size(), 1u);
  EXPECT_EQ(matching(lines, "stage='failover_success'").size(), 1u);
  EXPECT_TRUE(matching(lines, "stage='all_fallbacks_exhausted'").empty());
  ASSERT_FALSE(test::send_packet(flow->session(), test::udp_packet(flow->local_port(), {'f'})));
  EXPECT_TRUE(test::next_packet(*flow));
  for (auto& target : targets) (void)test::run(target.join());
}

// A success after HalfOpen closes the breaker and forgets the failures: the
// next failure opens it for the first cooldown of the ladder again.
TEST_F(Tunnel, ASuccessAfterHalfOpenStartsTheLadderAgain) {
  auto p = std::make_unique<PeerProfile>();
  awg_config().set(p->config);
  awg_circuit_breaker().write([](AwgCircuitBreaker& b) {
    b.failures = 3;
    b.state = BreakerState::Open;
    b.open_until = AwgCircuitBreaker::Clock::now() - 1ms;  // the cooldown has passed
  });
  StderrCapture log;
  auto flow = acquire("a");
  ASSERT_TRUE(flow) << log.text();
  AwgStatusSnapshot status = awg_status_snapshot();
  EXPECT_EQ(status.breaker_failures, 0u);
  EXPECT_FALSE(status.breaker_open);
  EXPECT_EQ(matching(log.lines(), "transitioning to HalfOpen").size(), 1u);

  // The peer goes away and its session ends: the next dial fails.
  cancel_session(*flow->session());
  p.reset();
  EXPECT_FALSE(acquire("b"));
  const auto breaker = awg_circuit_breaker().get();
  EXPECT_EQ(breaker.failures, 1u);
  ASSERT_TRUE(breaker.open_until);
  const auto cooldown = *breaker.open_until - AwgCircuitBreaker::Clock::now();
  EXPECT_LT(cooldown, 4000ms);
  EXPECT_GT(cooldown, 2000ms);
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
    filtered.push_back("[WARN] " +
                       stage_line(config, "probe_candidate_filtered", entry,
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
  ASSERT_TRUE(load_awg_config_ini(ini_of(first.config)) == std::nullopt);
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
