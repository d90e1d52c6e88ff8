// The session's peer state against the test peer's message logic in one
// process: data both ways, the receive rules, rekeys (checked before the
// pending one is let go, retransmitted as new handshakes, answered by a
// cookie), the limits of sending, and the timers at chosen instants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "awg/peer_pair.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "support/stderr_capture.h"

namespace zelpor::awg {
namespace {

using namespace std::chrono_literals;
using test::peer_pair;
using test::udp_packet;
using zelpor::test::StderrCapture;
using Lines = std::vector<std::string>;

std::string index_hex(uint32_t index) { return fmt::format("{:08x}", index); }

// The kind of a handled datagram, or its error text.
std::string outcome_of(AwgPeerState& peer, std::vector<uint8_t> datagram,
                       SessionClock::time_point now = SessionClock::now()) {
  auto handled = handle_datagram(peer, datagram, now);
  if (!handled) return handled.error();
  switch (handled->kind) {
    case DatagramKind::Data:
      return "Data";
    case DatagramKind::Keepalive:
      return "Keepalive";
    case DatagramKind::Response:
      return "Response";
    case DatagramKind::CookieReply:
      return "CookieReply";
    case DatagramKind::Ignored:
      return "Ignored";
  }
  return "?";
}

// A transport header naming `receiver`, padded to `length` bytes.
std::vector<uint8_t> transport_header(uint32_t receiver, std::size_t length = 48) {
  std::vector<uint8_t> d(length, 0);
  core::store_le32(d.data(), 4);
  core::store_le32(d.data() + 4, receiver);
  return d;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override { core::set_verbose_logging(true); }
  void TearDown() override { core::set_verbose_logging(false); }
};

TEST_F(Session, DataGoesBothWaysAndEachDatagramFindsItsRule) {
  auto pair = peer_pair();
  AwgPeerState& peer = *pair.peer;
  const auto packet = udp_packet(40001, {'p', 'i', 'n', 'g'});
  auto sent = send_ip_packet(peer, packet);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_FALSE(sent->rekey);
  auto echoed = pair.to_responder(sent->datagram);
  ASSERT_EQ(echoed.size(), 1u);
  const auto replayed = echoed[0];
  EXPECT_EQ(pair.responder->journal().packets.back(), packet);

  auto handled = handle_datagram(peer, echoed[0]);
  ASSERT_TRUE(handled.ok()) << handled.error();
  ASSERT_EQ(handled->kind, DatagramKind::Data);
  EXPECT_EQ(flow_port_of_packet(handled->packet), std::optional<uint16_t>(40001));
  const auto udp = test::parse_ipv4_udp(handled->packet);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->payload, (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));

  EXPECT_EQ(outcome_of(peer, *pair.responder->seal({})), "Keepalive");
  EXPECT_EQ(outcome_of(peer, std::vector<uint8_t>(3, 4)), "AWG datagram too short (< 4 bytes)");
  EXPECT_EQ(outcome_of(peer, std::vector<uint8_t>(4, 4)), "Ignored");
  EXPECT_EQ(outcome_of(peer, std::vector<uint8_t>(31, 4)), "Ignored");
  const uint32_t current = peer.current()->local_index;
  EXPECT_EQ(outcome_of(peer, transport_header(0x0badf00d)),
            "AWG unknown receiver index 0x0badf00d (current: 0x" + index_hex(current) + ", prev: None)");
  // A second copy is refused by the replay window.
  EXPECT_TRUE(outcome_of(peer, replayed).starts_with("AWG anti-replay")) << outcome_of(peer, replayed);
}

TEST_F(Session, RekeyRotatesKeypairsAndThePreviousOneReceivesUntilItExpires) {
  auto pair = peer_pair();
  AwgPeerState& peer = *pair.peer;
  const auto t0 = SessionClock::now();
  const uint32_t first_index = peer.current()->local_index;
  // Sealed under the first keypair, delivered after the rotation.
  const auto early = *pair.responder->seal(udp_packet(40000, {'a'}));
  const auto late = *pair.responder->seal(udp_packet(40000, {'b'}));

  StderrCapture log;
  auto initiation = initiate_rekey(peer, t0);
  ASSERT_TRUE(initiation.ok()) << initiation.error();
  const uint32_t rekey_index = peer.pending->initiation.sender_index;
  const auto response = pair.to_responder(*initiation);
  ASSERT_EQ(response.size(), 1u);
  auto rotated = response[0];
  auto handled = handle_datagram(peer, rotated, t0);
  ASSERT_TRUE(handled.ok()) << handled.error();
  ASSERT_EQ(handled->kind, DatagramKind::Response);
  ASSERT_TRUE(handled->reply);
  EXPECT_EQ(handled->reply->size(), kTransportOverhead);
  EXPECT_FALSE(peer.pending);
  const auto keys = peer.keypairs();
  EXPECT_EQ(keys.current->local_index, rekey_index);
  ASSERT_TRUE(keys.previous);
  EXPECT_EQ(keys.previous->local_index, first_index);
  EXPECT_TRUE(pair.to_responder(*handled->reply).empty());
  EXPECT_TRUE(pair.responder->journal().packets.back().empty());  // the confirming keepalive

  EXPECT_EQ(outcome_of(peer, early), "Data");
  EXPECT_EQ(outcome_of(peer, transport_header(7)), "AWG unknown receiver index 0x00000007 (current: 0x" +
                                                       index_hex(rekey_index) + ", prev: Some(" +
                                                       index_hex(first_index) + "))");
  const auto expired = t0 + peer.timers.reject_after_time + 1s;
  EXPECT_EQ(outcome_of(peer, late, expired), "AWG previous receive key expired (reject_after_time exceeded)");
  (void)on_timer_tick(peer, false, 0, expired);
  EXPECT_FALSE(peer.keypairs().previous);
  EXPECT_EQ(outcome_of(peer, late, t0), "AWG unknown receiver index 0x" + index_hex(first_index) +
                                            " (current: 0x" + index_hex(rekey_index) + ", prev: None)");
  // A second copy of the response answers no pending rekey: nothing rotates.
  EXPECT_EQ(outcome_of(peer, response[0], t0), "Ignored");
  EXPECT_EQ(peer.current()->local_index, rekey_index);

  const Lines lines = log.lines();
  EXPECT_EQ(lines.at(0), "[DEBUG] AWG session: rekey initiated (local_index: 0x" + index_hex(rekey_index) +
                             ", packet_len: 148)");
  EXPECT_EQ(lines.at(1), "AWG session: rekey complete. Rotated to local_index 0x" + index_hex(rekey_index) +
                             ", peer_index 0x" + index_hex(keys.current->peer_index));
  EXPECT_TRUE(lines.at(2).starts_with("[DEBUG] AWG session: previous keypair (0x" + index_hex(first_index) +
                                      ") expired after 18"))
      << lines.at(2);
}

TEST_F(Session, ARekeyResponseIsCheckedBeforeThePendingRekeyIsLetGo) {
  auto pair = peer_pair();
  AwgPeerState& peer = *pair.peer;
  auto initiation = initiate_rekey(peer);
  ASSERT_TRUE(initiation.ok());
  const auto response = pair.to_responder(*initiation).at(0);
  auto forged = response;
  forged[50] ^= 1;  // inside the sealed empty payload; the receiver index stays
  forged[70] ^= 1;  // and its MAC1
  EXPECT_EQ(outcome_of(peer, forged), "AWG response MAC1 verification failed");
  ASSERT_TRUE(peer.pending);
  EXPECT_EQ(outcome_of(peer, response), "Response");
  EXPECT_FALSE(peer.pending);
}

TEST_F(Session, RekeyRetransmissionsAreNewHandshakesUntilTheAttemptTimeRunsOut) {
  auto pair = peer_pair();
  AwgPeerState& peer = *pair.peer;
  const auto t0 = SessionClock::now();
  StderrCapture log;
  const auto first = initiate_rekey(peer, t0).value();
  const uint32_t first_index = peer.pending->initiation.sender_index;
  // Within rekey_timeout a send or a tick hands back the same initiation.
  EXPECT_EQ(initiate_rekey(peer, t0 + 4s).value(), first);
  EXPECT_EQ(next_timer_deadline(peer, false, 0, t0 + 1s), SessionClock::duration(4s));
  EXPECT_EQ(next_timer_deadline(peer, false, 0, t0 + 4990ms), SessionClock::duration(50ms));
  EXPECT_EQ(on_timer_tick(peer, false, 0, t0 + 4s).kind, TickKind::Nothing);

  const TickOutcome again = on_timer_tick(peer, false, 0, t0 + 5s);
  ASSERT_EQ(again.kind, TickKind::Rekey);
  EXPECT_NE(again.datagram, first);
  const uint32_t second_index = peer.pending->initiation.sender_index;
  EXPECT_NE(second_index, first_index);
  EXPECT_EQ(peer.pending->attempts, 2u);

  // The first initiation's answer no longer matches; the latest one's does.
  const auto stale = pair.to_responder(first).at(0);
  const auto fresh = pair.to_responder(again.datagram).at(0);
  EXPECT_EQ(outcome_of(peer, stale), "Ignored");
  EXPECT_TRUE(peer.pending);
  EXPECT_EQ(outcome_of(peer, fresh), "Response");
  EXPECT_EQ(peer.current()->local_index, second_index);

  // A rekey that no answer completes is dropped after rekey_attempt_time.
  (void)initiate_rekey(peer, t0);
  EXPECT_EQ(on_timer_tick(peer, false, 0, t0 + peer.timers.rekey_attempt_time).kind, TickKind::Nothing);
  EXPECT_FALSE(peer.pending);
  const Lines lines = log.lines();
  EXPECT_EQ(lines.at(1), "[DEBUG] AWG session: retransmitting rekey initiation (attempt 2)");
  EXPECT_EQ(lines.back(),
            "[WARN] AWG session: rekey attempt timed out after 90s, dropping pending handshake");
}

TEST_F(Session, ACookieReplyToARekeyResendsItWithTheNewMac2) {
  // The first handshake passes the cookie check without storing the cookie,
  // so the rekey meets the challenge.
  peer::ResponderSettings settings;
  settings.under_load = true;
  settings.private_key = peer::random_private_key();
  AwgConfig config = test::client_profile(peer::x25519_base(settings.private_key));
  std::copy_n(config.public_key.begin(), 32, settings.initiator_public_key.begin());
  peer::Responder responder(settings);
  auto pending = create_initiation(config, 1, std::nullopt).value();
  const auto challenge = responder.receive(pending.packet, test::kInitiatorSource).at(0);
  auto cookie = consume_cookie_reply(config.peer_public_key, 3, 1, pending.mac1, challenge);
  ASSERT_TRUE(cookie.ok());
  ASSERT_TRUE(set_initiation_mac2(pending.packet, 0, *cookie).ok());
  const auto response = responder.receive(pending.packet, test::kInitiatorSource).at(0);
  auto peer = peer_state_from_config(std::make_shared<const AwgConfig>(config),
                                     std::move(consume_response(pending, config, response)).value());

  StderrCapture log;
  const auto rekey = initiate_rekey(*peer).value();
  auto reply = responder.receive(rekey, test::kInitiatorSource).at(0);
  auto handled = handle_datagram(*peer, reply);
  ASSERT_TRUE(handled.ok());
  ASSERT_EQ(handled->kind, DatagramKind::CookieReply);
  ASSERT_TRUE(handled->reply);
  EXPECT_EQ(handled->reply->size(), rekey.size());
  EXPECT_NE(*handled->reply, rekey);  // MAC2 filled in
  const auto accepted = responder.receive(*handled->reply, test::kInitiatorSource).at(0);
  EXPECT_EQ(outcome_of(*peer, accepted), "Response");
  EXPECT_EQ(responder.journal().cookie_replies, 2u);
  EXPECT_EQ(log.lines().at(1), "[DEBUG] AWG session: cookie reply verified for local_index 0x" +
                                   index_hex(peer->current()->local_index) +
                                   ", retransmitting initiation with MAC2");
}

TEST_F(Session, SendingStopsAtTheKeypairsLimitsAndAsksForARekeyOnTheWay) {
  AwgTimers limits;
  limits.rekey_after_messages = 2;
  limits.reject_after_messages = 4;
  auto pair = peer_pair([&](AwgConfig& c, peer::ResponderSettings&) { c.timers = limits; });
  AwgPeerState& peer = *pair.peer;
  const auto packet = udp_packet(40000, {'x'});
  EXPECT_FALSE(send_ip_packet(peer, packet)->rekey);
  EXPECT_FALSE(send_ip_packet(peer, packet)->rekey);
  EXPECT_TRUE(send_ip_packet(peer, packet)->rekey);   // counter 2: due
  EXPECT_FALSE(send_ip_packet(peer, packet)->rekey);  // sent within rekey_timeout
  EXPECT_EQ(send_ip_packet(peer, packet).error(),
            "AWG send counter exhausted (4 >= reject_after_messages 4), transmission rejected");
  TransportBatch batch;
  EXPECT_EQ(send_ip_packets(peer, std::vector<std::vector<uint8_t>>(2, packet), batch).error(),
            "AWG send counter exhausted (4 + 2 > reject_after_messages 4), transmission rejected");

  auto fresh = peer_pair();
  EXPECT_EQ(send_ip_packet(*fresh.peer, packet, SessionClock::now() + 181s).error(),
            "AWG send key expired (reject_after_time exceeded), transmission rejected");
  std::vector<std::vector<uint8_t>> packets;
  for (uint8_t i = 0; i < 5; ++i) packets.push_back(udp_packet(40000 + i, {i}));
  auto rekey = send_ip_packets(*fresh.peer, packets, batch);
  ASSERT_TRUE(rekey.ok()) << rekey.error();
  ASSERT_EQ(batch.size(), 5u);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    (void)fresh.to_responder(std::vector<uint8_t>(batch[i].begin(), batch[i].end()));
  }
  const auto journal = fresh.responder->journal();
  EXPECT_EQ(std::vector<peer::Bytes>(journal.packets.begin(), journal.packets.begin() + 5), packets);
}

// A peer that lost its state drops everything sent under the old keypair:
// once data has gone unanswered for keepalive_timeout + rekey_timeout
// (15 s), the next send or timer tick starts a new handshake.
TEST_F(Session, SendsUnansweredForFifteenSecondsStartANewHandshake) {
  const auto packet = udp_packet(40000, {'x'});
  auto pair = peer_pair();
  AwgPeerState& peer = *pair.peer;
  const auto t0 = peer.last_sent.load() + 1s;
  ASSERT_FALSE(send_ip_packet(peer, packet, t0)->rekey);
  ASSERT_FALSE(send_ip_packet(peer, packet, t0 + 10s)->rekey);  // the clock runs from the first send
  EXPECT_FALSE(heard_nothing_since_sending(peer, t0 + 14s));
  EXPECT_EQ(next_timer_deadline(peer, false, 0, t0 + 10s), SessionClock::duration(5s));
  StderrCapture log;
  const auto late = send_ip_packet(peer, packet, t0 + 15s);
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(late->rekey);
  EXPECT_EQ(log.lines(),
            (Lines{"[DEBUG] AWG session: nothing heard from the peer for 15s since data was "
                   "sent; starting a new handshake",
                   "[DEBUG] AWG session: rekey initiated (local_index: 0x" +
                       index_hex(peer.pending->initiation.sender_index) + ", packet_len: 148)"}));
  // The peer answers the new handshake: the session carries data again and
  // the clock starts afresh with the next send.
  EXPECT_EQ(outcome_of(peer, pair.to_responder(*late->rekey).at(0), t0 + 15s), "Response");
  EXPECT_FALSE(heard_nothing_since_sending(peer, t0 + 40s));
  ASSERT_FALSE(send_ip_packet(peer, packet, t0 + 16s)->rekey);
  EXPECT_TRUE(heard_nothing_since_sending(peer, t0 + 31s));

  // The timer starts it too when the sends stop; an answer in time stops
  // the clock; a keepalive the session sends does not start it.
  auto quiet = peer_pair();
  AwgPeerState& q = *quiet.peer;
  const auto t1 = q.last_sent.load() + 1s;
  ASSERT_TRUE(send_ip_packet(q, packet, t1).ok());
  EXPECT_EQ(on_timer_tick(q, false, 0, t1 + 14s).kind, TickKind::Nothing);
  EXPECT_EQ(on_timer_tick(q, false, 0, t1 + 15s).kind, TickKind::Rekey);
  EXPECT_EQ(on_timer_tick(q, false, 0, t1 + 16s).kind, TickKind::Nothing);  // pending, within rekey_timeout

  auto answered = peer_pair();
  AwgPeerState& a = *answered.peer;
  const auto t2 = a.last_sent.load() + 1s;
  ASSERT_TRUE(send_ip_packet(a, packet, t2).ok());
  EXPECT_EQ(outcome_of(a, *answered.responder->seal({}), t2 + 5s), "Keepalive");
  EXPECT_EQ(on_timer_tick(a, false, 0, t2 + 15s).kind, TickKind::Keepalive);  // the passive one
  EXPECT_EQ(on_timer_tick(a, false, 0, t2 + 40s).kind, TickKind::Nothing);
  EXPECT_FALSE(a.pending);
}

TEST_F(Session, KeepaliveIntervalFollowsTheBatteryLevel) {
  struct Case {
    std::optional<uint16_t> keepalive;
    bool has_flows;
    uint8_t level;
    std::optional<std::chrono::seconds> interval;
  };
  const Case cases[] = {
      {20, true, 0, 20s},
      {20, false, 1, 30s},
      {20, true, 2, 40s},
      {20, false, 2, 60s},
      {25, false, 2, 60s},
      {25, true, 2, 50s},
      {std::nullopt, true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto pair = peer_pair(
        [&](AwgConfig& config, peer::ResponderSettings&) { config.persistent_keepalive = c.keepalive; });
    const auto interval = keepalive_interval(*pair.peer, c.has_flows, c.level);
    EXPECT_EQ(interval, c.interval ? std::optional<std::chrono::nanoseconds>(*c.interval) : std::nullopt)
        << (c.keepalive ? *c.keepalive : 0) << " s, level " << int(c.level) << ", flows " << c.has_flows;
  }
}

TEST_F(Session, KeepalivesPersistentOnTheirIntervalPassiveOnlyAfterSomethingArrived) {
  auto persistent = peer_pair([](AwgConfig& c, peer::ResponderSettings&) { c.persistent_keepalive = 20; });
  AwgPeerState& p = *persistent.peer;
  const auto t0 = p.last_sent.load();
  EXPECT_EQ(next_timer_deadline(p, true, 0, t0), SessionClock::duration(20s));
  EXPECT_EQ(next_timer_deadline(p, true, 1, t0), SessionClock::duration(30s));
  StderrCapture log;
  EXPECT_EQ(on_timer_tick(p, true, 1, t0 + 29s).kind, TickKind::Nothing);
  const TickOutcome due = on_timer_tick(p, true, 1, t0 + 30s);
  EXPECT_EQ(due.kind, TickKind::Keepalive);
  EXPECT_EQ(due.datagram.size(), kTransportOverhead);
  EXPECT_EQ(p.last_sent.load(), t0 + 30s);
  EXPECT_EQ(log.lines(),
            Lines{"[DEBUG] AWG session: generated persistent keepalive packet (32 bytes, idle 30s)"});

  auto passive = peer_pair();
  AwgPeerState& q = *passive.peer;
  const auto t1 = q.last_sent.load() + 1s;
  ASSERT_TRUE(send_ip_packet(q, udp_packet(40000, {1}), t1).ok());
  // Only sent: no keepalive; the tick that follows is the stale-session
  // check's, keepalive_timeout + rekey_timeout after the send.
  EXPECT_EQ(next_timer_deadline(q, false, 0, t1), SessionClock::duration(15s));
  EXPECT_EQ(on_timer_tick(q, false, 0, t1 + 14s).kind, TickKind::Nothing);
  EXPECT_EQ(outcome_of(q, *passive.responder->seal({}), t1 + 2s), "Keepalive");
  EXPECT_EQ(next_timer_deadline(q, false, 0, t1 + 2s), SessionClock::duration(8s));
  EXPECT_EQ(on_timer_tick(q, false, 0, t1 + 9s).kind, TickKind::Nothing);
  EXPECT_EQ(on_timer_tick(q, false, 0, t1 + 10s).kind, TickKind::Keepalive);
  EXPECT_EQ(on_timer_tick(q, false, 0, t1 + 30s).kind, TickKind::Nothing);  // nothing new arrived

  // A keypair past rekey_after_time with no rekey pending: tick at once.
  EXPECT_EQ(next_timer_deadline(q, false, 0, SessionClock::now() + 121s), SessionClock::duration(50ms));
}

}  // namespace
}  // namespace zelpor::awg
