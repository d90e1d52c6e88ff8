// The MTProto relay over real loopback sockets: a client socket on one side
// and a WebSocket tunnel on the other, whose far ends the test drives with
// blocking I/O and its own frame coding.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "mtproto/relay.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "support/fresh_engine.h"
#include "support/moved_clock.h"
#include "support/stderr_capture.h"
#include "support/tunnel_peer.h"
#include "ws/transport.h"

namespace zelpor::mtproto {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;
using test::pattern;
using test::read_binary_message;
using test::server_frame;

struct StreamKey {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 16> iv;
};

StreamKey key_for(uint8_t seed) {
  StreamKey k{};
  for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(seed + 7 * i);
  for (std::size_t i = 0; i < k.iv.size(); ++i) k.iv[i] = static_cast<uint8_t>(seed ^ (13 * i));
  return k;
}

AesCtrStream stream_for(uint8_t seed) {
  const auto k = key_for(seed);
  return AesCtrStream(k.key, k.iv);
}

enum Seed : uint8_t { kClientDecrypt = 1, kClientEncrypt = 2, kUplinkEncrypt = 3, kUplinkDecrypt = 4 };

class RelayTest : public ::testing::Test {
 protected:
  // A connected pair: the relay's end on the runtime, the test's end here.
  std::pair<tcp::socket, tcp::socket> socket_pair() {
    return test::loopback_socket_pair(io, runtime.executor());
  }

  void SetUp() override {
    auto [client_near, client_far] = socket_pair();
    auto [uplink_near, uplink_far] = socket_pair();
    client = std::make_unique<tcp::socket>(std::move(client_far));
    tunnel_peer = std::make_unique<tcp::socket>(std::move(uplink_far));
    uplink = std::make_shared<ws::WsStream>(ws::make_tcp_transport(std::move(uplink_near)),
                                            ws::BufferedReader{}, "relay.test", "");
    client_end = std::make_shared<tcp::socket>(std::move(client_near));
  }

  RelayInputs inputs() {
    return RelayInputs{.client = client_end,
                       .faketls = false,
                       .pending = {},
                       .client_decryptor = stream_for(kClientDecrypt),
                       .client_encryptor = stream_for(kClientEncrypt),
                       .uplink_encryptor = stream_for(kUplinkEncrypt),
                       .uplink_decryptor = stream_for(kUplinkDecrypt),
                       .splitter = PacketSplitter(TransportTag::Intermediate),
                       .uplink = uplink,
                       .kind = UplinkKind::Worker,
                       .label = "relay.test",
                       .target = frontend::DcTarget{2, false},
                       .bump_demand = {},
                       .shutdown = shutdown,
                       .seat = {},
                       .heartbeat_clock = {}};
  }

  rt::JoinHandle<void> start_relay() {
    return rt::spawn(runtime.executor(), poll_mtproto_relay(std::make_unique<RelayInputs>(inputs())));
  }

  // True when the relay ended within `limit`.
  bool ended_within(const rt::JoinHandle<void>& relay, rt::Clock::duration limit) {
    auto joined = relay.join();
    auto bounded = rt::timeout(limit, std::move(joined));
    return runtime.block_on(std::move(bounded)).ok();
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  asio::io_context io;
  rt::CancellationToken shutdown;
  std::unique_ptr<tcp::socket> client;       // the test plays the client here
  std::unique_ptr<tcp::socket> tunnel_peer;  // and the relay host here
  std::shared_ptr<tcp::socket> client_end;
  ws::WsStreamPtr uplink;
};

TEST_F(RelayTest, CarriesBothWaysAndKeepsDeliveringAfterTheClientHalfCloses) {
  auto relay = start_relay();
  auto client_decryptor = stream_for(kClientDecrypt), uplink_encryptor = stream_for(kUplinkEncrypt);
  auto uplink_decryptor = stream_for(kUplinkDecrypt), client_encryptor = stream_for(kClientEncrypt);

  // Upstream: every client read becomes one message, re-keyed.
  for (std::size_t size : {std::size_t{4}, std::size_t{1000}, std::size_t{40000}}) {
    const Bytes sent = pattern(size, static_cast<uint8_t>(size));
    asio::write(*client, asio::buffer(sent));
    Bytes expected = sent;
    client_decryptor.apply(expected);
    uplink_encryptor.apply(expected);
    Bytes got;
    while (got.size() < expected.size()) {
      const Bytes message = read_binary_message(*tunnel_peer);
      got.insert(got.end(), message.begin(), message.end());
    }
    EXPECT_EQ(got, expected) << size;
  }

  // Downstream, also after the client has ended its input.
  auto deliver = [&](const Bytes& payload) {
    asio::write(*tunnel_peer, asio::buffer(server_frame(payload)));
    Bytes expected = payload;
    uplink_decryptor.apply(expected);
    client_encryptor.apply(expected);
    Bytes got(expected.size());
    asio::read(*client, asio::buffer(got));
    EXPECT_EQ(got, expected);
  };
  deliver(pattern(3000, 9));

  // Frames that arrive in pieces, the tunnel waiting between them with no
  // read buffer, and two frames in one write: every byte arrives in order.
  {
    const Bytes first = pattern(5000, 11), second = pattern(70, 12);
    Bytes wire = server_frame(first);
    const Bytes next = server_frame(second);
    wire.insert(wire.end(), next.begin(), next.end());
    const std::size_t cuts[] = {0, 1, 3, 700, wire.size() - 40, wire.size()};
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
      asio::write(*tunnel_peer, asio::buffer(wire.data() + cuts[i], cuts[i + 1] - cuts[i]));
      std::this_thread::sleep_for(20ms);
    }
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    uplink_decryptor.apply(expected);
    client_encryptor.apply(expected);
    Bytes got(expected.size());
    asio::read(*client, asio::buffer(got));
    EXPECT_EQ(got, expected);
  }
  client->shutdown(tcp::socket::shutdown_send);
  deliver(pattern(60000, 10));

  // The relay host ends the tunnel: the relay ends.
  tunnel_peer->close();
  EXPECT_TRUE(ended_within(relay, 5s));
}

TEST_F(RelayTest, IdleCheckEndsTheRelayOnceTheUplinkIsMarkedClosed) {
  auto relay = start_relay();
  std::this_thread::sleep_for(200ms);
  const auto marked = rt::Clock::now();
  uplink->mark_closed();
  // Within about a second, well before the heartbeat's first look (4 s or later).
  EXPECT_TRUE(ended_within(relay, 3s));
  EXPECT_LT(rt::Clock::now() - marked, 3s);
}

TEST_F(RelayTest, SessionShutdownEndsEveryPartOfTheRelay) {
  auto relay = start_relay();
  std::this_thread::sleep_for(100ms);
  shutdown.cancel();
  EXPECT_TRUE(ended_within(relay, 1s));
}

// The watch keeps the uplink's heartbeat (keep-alive 15 s: a ping after
// 15 s without data, the tunnel given up 10 s after a ping that nothing
// answers), here on a clock the test moves on: a relay host that stays
// silent ends the relay.
TEST_F(RelayTest, RelayHostThatNeverAnswersAPingEndsTheRelay) {
  ASSERT_TRUE(test::install_keep_alive_seconds(15));
  test::StderrCapture capture;
  test::MovedClock clock;
  auto in = inputs();
  in.heartbeat_clock = clock.clock();
  auto relay =
      rt::spawn(runtime.executor(), poll_mtproto_relay(std::make_unique<RelayInputs>(std::move(in))));
  std::this_thread::sleep_for(100ms);  // the watch has started
  clock.move_on(16s);
  const auto [opcode, payload] = test::read_client_frame(*tunnel_peer);
  EXPECT_EQ(opcode, 0x9);
  EXPECT_EQ(payload, (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  std::this_thread::sleep_for(100ms);  // the ping's send is stamped
  clock.move_on(7s);
  std::this_thread::sleep_for(1500ms);  // a look of the watch, and the heartbeat's check
  EXPECT_FALSE(relay.is_finished()) << "the pong limit counts from the ping";
  clock.move_on(4s);
  EXPECT_TRUE(ended_within(relay, 20s));
  EXPECT_TRUE(uplink->is_closed());
  EXPECT_NE(capture.text().find("Recovery EstablishedStall -> ReconnectSingleFlow scope=relay.test"),
            std::string::npos)
      << capture.text();
}

}  // namespace
}  // namespace zelpor::mtproto
