// The flows of a session (ports, queues, release), the local port of a
// decrypted packet, and the liveness check, on a session built without its
// socket and tasks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "awg/io/tunnel.h"
#include "awg/peer_pair.h"
#include "core/log.h"
#include "core/runtime.h"
#include "runtime/time.h"
#include "support/stderr_capture.h"

namespace zelpor::awg {
namespace {

using namespace std::chrono_literals;
using zelpor::test::StderrCapture;

// The session is stamped with the tunnel generation current at this moment, so a later
// advance_tunnel_generation() makes it fail the liveness check.
std::shared_ptr<AwgPeerSession> idle_session(test::PeerPair& pair) {
  return std::make_shared<AwgPeerSession>(pair.peer->config, tunnel_generation(),
                                          UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 51820),
                                          nullptr, pair.peer);
}

std::vector<uint16_t> ports_of(const std::vector<AwgFlow>& flows) {
  std::vector<uint16_t> out;
  for (const auto& f : flows) out.push_back(f.local_port());
  return out;
}

TEST(Flows, PortsRotateThroughTheRangeAndSkipLiveFlows) {
  auto pair = test::peer_pair();
  auto session = idle_session(pair);
  std::vector<AwgFlow> flows;
  // The flows are kept in the vector because destroying one gives its port back.
  for (int i = 0; i < 2; ++i) flows.push_back(*open_flow(session, "t"));
  EXPECT_EQ(ports_of(flows), (std::vector<uint16_t>{40000, 40001}));
  // 64999 is the last port of the range, so the next open but one has to wrap to 40000.
  session->next_port.store(64999);
  flows.push_back(*open_flow(session, "t"));  // 64999
  flows.push_back(*open_flow(session, "t"));  // the range starts again; 40000 and 40001 are taken
  EXPECT_EQ(ports_of(flows), (std::vector<uint16_t>{40000, 40001, 64999, 40002}));
  // The cursor stands one past the port handed out last, 40002, and not one past the highest port
  // in use.
  EXPECT_EQ(session->next_port.load(), 40003);
  EXPECT_EQ(flow_count(*session), 4u);

  // Dropping a flow frees its port and wakes the timer.
  auto woken = session->timer_wake.notified();
  flows.erase(flows.begin());
  EXPECT_EQ(flow_count(*session), 3u);
  EXPECT_TRUE(core::engine_runtime().block_on(rt::timeout(1s, std::move(woken))).ok());
  // Moves the cursor back to the freed port; from 40003 the next open would not have tried it yet.
  session->next_port.store(40000);
  EXPECT_EQ(open_flow(session, "t")->local_port(), 40000);
}

TEST(Flows, EveryPortHeldMeansNoNewFlowAndNoFlowLosesItsPort) {
  auto pair = test::peer_pair();
  auto session = idle_session(pair);
  std::vector<AwgFlow> flows;
  // The range 40000 to 64999 holds 64999 - 40000 + 1 = 25000 ports.
  flows.reserve(25000);
  for (int i = 0; i < 25000; ++i) flows.push_back(*open_flow(session, "t"));
  EXPECT_FALSE(open_flow(session, "one too many"));
  EXPECT_EQ(flow_count(*session), 25000u);
  flows.pop_back();
  // A single port is free now, so the search has to find it among 24999 that are taken.
  EXPECT_TRUE(open_flow(session, "t"));
}

TEST(Flows, AFlowReleasesOnlyItsOwnPort) {
  auto pair = test::peer_pair();
  auto session = idle_session(pair);
  auto old_flow = open_flow(session, "old");
  cancel_session(*session);  // the session ends: every queue closes
  EXPECT_EQ(core::engine_runtime().block_on(old_flow->next_packet()), std::nullopt);
  // Cancelling has freed port 40000 although old_flow still exists, so putting the cursor back
  // gives two flow objects with the same port number.
  session->next_port.store(40000);
  auto new_flow = open_flow(session, "new");
  ASSERT_EQ(new_flow->local_port(), old_flow->local_port());
  // Releasing the old flow must not remove the entry that now belongs to new_flow. A release by
  // port number alone would leave a count of 0 and make the delivery below Unmapped.
  old_flow.reset();
  EXPECT_EQ(flow_count(*session), 1u);
  std::vector<uint8_t> packet{1, 2, 3};
  EXPECT_EQ(session->flows.deliver(40000, packet), FlowTable::Delivery::Delivered);
  EXPECT_EQ(new_flow->try_next_packet(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Flows, AStalledReaderLosesTheNewestPacketsNotMemory) {
  auto pair = test::peer_pair();
  auto session = idle_session(pair);
  auto flow = open_flow(session, "t");
  for (std::size_t i = 0; i < kFlowQueueCapacity; ++i) {
    std::vector<uint8_t> packet{static_cast<uint8_t>(i)};
    ASSERT_EQ(session->flows.deliver(40000, packet), FlowTable::Delivery::Delivered);
  }
  std::vector<uint8_t> newest{0xFF};
  // The queue is full, so the arriving packet is refused and nothing already queued is evicted;
  // the read at the end still finds packet 0 first.
  EXPECT_EQ(session->flows.deliver(40000, newest), FlowTable::Delivery::Dropped);
  // A port without a flow is reported differently from a flow whose queue is full.
  EXPECT_EQ(session->flows.deliver(40001, newest), FlowTable::Delivery::Unmapped);
  EXPECT_EQ(flow->try_next_packet(), (std::vector<uint8_t>{0}));
}

// Takes what a flow's port receives, and whether the session ended.
struct RecordingReceiver final : FlowReceiver {
  void on_packet(std::span<const uint8_t> packet) override {
    // Copied because the span does not own its bytes and the test looks at them after the delivery
    // has returned.
    packets.emplace_back(packet.begin(), packet.end());
  }
  void on_closed() override { closed = true; }
  std::vector<std::vector<uint8_t>> packets;
  bool closed = false;
};

// A flow that takes its packets directly gets them from the delivery itself
// and none in its queue; once released it gets nothing more, and a session
// that ends tells the receivers of its live flows.
TEST(Flows, ADirectReceiverTakesThePortsPacketsInPlaceOfTheQueue) {
  auto pair = test::peer_pair();
  auto session = idle_session(pair);
  auto direct = open_flow(session, "direct");  // 40000
  auto queued = open_flow(session, "queued");  // 40001
  auto receiver = std::make_shared<RecordingReceiver>();
  ASSERT_TRUE(direct->receive_directly(receiver));
  const std::vector<uint8_t> packet{4, 5, 6};
  EXPECT_EQ(session->flows.deliver(40000, packet), FlowTable::Delivery::Delivered);
  EXPECT_EQ(session->flows.deliver(40001, packet), FlowTable::Delivery::Delivered);
  EXPECT_EQ(receiver->packets, (std::vector<std::vector<uint8_t>>{packet}));
  EXPECT_EQ(direct->try_next_packet(), std::nullopt);
  EXPECT_EQ(queued->try_next_packet(), packet);

  auto late = std::make_shared<RecordingReceiver>();
  auto other = open_flow(session, "other");  // 40002
  auto other_receiver = std::make_shared<RecordingReceiver>();
  ASSERT_TRUE(other->receive_directly(other_receiver));
  direct.reset();
  EXPECT_EQ(session->flows.deliver(40000, packet), FlowTable::Delivery::Unmapped);
  EXPECT_EQ(receiver->packets.size(), 1u);
  // Releasing a flow is not the end of its session, so its receiver gets no on_closed; only flows
  // still live at the cancel are told.
  EXPECT_FALSE(receiver->closed);

  cancel_session(*session);
  EXPECT_TRUE(other_receiver->closed);
  EXPECT_FALSE(other->receive_directly(late));  // the session has ended
}

TEST(Flows, LocalPortOfADecryptedPacket) {
  // 0x45 means version 4 with a header of 5 words, 20 bytes, so the transport header starts at
  // offset 20. Byte 9 is the protocol: 17 UDP, 6 TCP, 1 ICMP.
  auto ipv4 = [](uint8_t protocol, std::size_t length) {
    std::vector<uint8_t> p(length, 0);
    p[0] = 0x45;
    p[9] = protocol;
    return p;
  };
  // Network byte order, high byte first: 40001 is 0x9C41 and is stored as 9C 41.
  auto put16 = [](std::vector<uint8_t>& p, std::size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
  };
  auto udp4 = ipv4(17, 28);
  // The packet is incoming, so the local port is its destination port, two bytes into the
  // transport header: 20 + 2 = 22.
  put16(udp4, 22, 40001);
  auto tcp4 = ipv4(6, 40);
  put16(tcp4, 22, 40003);
  // ICMP port unreachable quoting a datagram sent from 40002.
  auto icmp4 = ipv4(1, 56);
  icmp4[20] = 3;
  icmp4[28] = 0x45;
  // The quoted datagram was sent from here, so the local port is its source port. It lies after
  // the outer header, the 8-byte ICMP header and the quoted 20-byte header: 20 + 8 + 20 = 48.
  put16(icmp4, 48, 40002);
  auto echo4 = icmp4;
  echo4[20] = 0;  // an echo reply quotes nothing
  auto short_icmp4 = icmp4;
  // Cuts one byte off the quoted port pair at 48 to 51. The source port at 48 and 49 is still
  // complete, yet no port is expected.
  short_icmp4.resize(51);
  std::vector<uint8_t> udp6(48, 0);
  udp6[0] = 0x60;
  udp6[6] = 17;
  // The IPv6 header has 40 bytes, so the destination port is at 40 + 2 = 42.
  put16(udp6, 42, 40004);
  std::vector<uint8_t> icmp6(96, 0);
  icmp6[0] = 0x60;
  icmp6[6] = 58;
  icmp6[40] = 1;
  // Type 1 is ICMPv6 destination unreachable, and the quoted source port is at 40 + 8 + 40 = 88.
  put16(icmp6, 88, 40005);

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"UDP", udp4, 40001},
      {"TCP", tcp4, 40003},
      {"ICMP unreachable", icmp4, 40002},
      {"ICMP echo reply", echo4, std::nullopt},
      {"ICMP too short", short_icmp4, std::nullopt},
      {"IPv6 UDP", udp6, 40004},
      {"ICMPv6 unreachable", icmp6, 40005},
      {"IPv4 under 20 bytes", std::vector<uint8_t>(19, 0x45), std::nullopt},
      {"empty", {}, std::nullopt},
      {"version 5", std::vector<uint8_t>(40, 0x50), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(flow_port_of_packet(c.packet), c.port) << c.name;
}

TEST(Liveness, ASessionThatSendsIntoSilenceIsNoLongerLive) {
  auto pair = test::peer_pair();
  // The check also compares the session with the process-wide configuration, so that has to name
  // this session's endpoint before silence can be tested alone.
  awg_config().set(pair.config);
  auto session = idle_session(pair);
  const uint64_t started = session->last_rx_unix.load();
  EXPECT_TRUE(check_liveness(*session));

  // Sent 22 s after the last datagram arrived, checked a second later.
  session->last_tx_unix.store(started + 22);
  StderrCapture log;
  EXPECT_FALSE(check_liveness(*session, started + 23));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[WARN] AWG [127.0.0.1:51820]: liveness check failed (last_rx was 23s "
                                     "ago, last_tx was 1s ago); marking peer unhealthy for rapid failover"});
  // Quiet both ways is fine; so is an answer after the send.
  EXPECT_TRUE(check_liveness(*session, started + 40));
  session->last_rx_unix.store(started + 22);
  EXPECT_TRUE(check_liveness(*session, started + 23));
}

// The bounds of the silence rule: a send within the last 14 s, and 21 s or
// more of silence since before it.
TEST(Liveness, SilenceOfTwentyOneSecondsAfterASendWithinFourteenFailsTheCheck) {
  auto pair = test::peer_pair();
  awg_config().set(pair.config);
  auto session = idle_session(pair);
  const uint64_t rx = session->last_rx_unix.load();
  // The first case meets both bounds exactly: sent 14 s ago, silent for 21 s. The next two miss
  // one bound by a second each, with 20 s of silence and a send 15 s ago. In the last, 30 s of
  // silence is fine because the send is just as old.
  const struct {
    uint64_t tx_after_rx, checked_after_rx;
    bool live;
  } cases[] = {{7, 21, false}, {7, 20, true}, {6, 21, true}, {20, 34, false}, {0, 30, true}};
  StderrCapture quiet;
  for (const auto& c : cases) {
    session->last_tx_unix.store(rx + c.tx_after_rx);
    EXPECT_EQ(check_liveness(*session, rx + c.checked_after_rx), c.live)
        << "sent at +" << c.tx_after_rx << " s, checked at +" << c.checked_after_rx << " s";
  }
}

TEST(Liveness, AProfileChangeOrAnEndedSessionFailsTheCheck) {
  auto pair = test::peer_pair();
  awg_config().set(pair.config);
  // All three sessions start out valid under the same configuration and generation, so each
  // failure below has a single cause: a cancel, a changed endpoint or a new generation.
  auto moved = idle_session(pair);
  auto cancelled = idle_session(pair);
  auto other_endpoint = idle_session(pair);
  cancel_session(*cancelled);
  EXPECT_FALSE(check_liveness(*cancelled));
  awg_config().write([](AwgConfig& c) { c.endpoint = "127.0.0.1:51821"; });
  EXPECT_FALSE(check_liveness(*other_endpoint));
  // With the endpoint restored the session passes again, which shows that setting the
  // configuration does not by itself end a session and leaves the generation as the only cause of
  // the last failure.
  awg_config().set(pair.config);
  EXPECT_TRUE(check_liveness(*moved));
  advance_tunnel_generation();  // a new profile with the same endpoint
  EXPECT_FALSE(check_liveness(*moved));
}

}  // namespace
}  // namespace zelpor::awg
