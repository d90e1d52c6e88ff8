// The SOCKS5 bridge relay over real loopback sockets: a client socket on one
// side and a WebSocket tunnel on the other, whose far ends the test drives
// with blocking I/O and its own frame coding. The relay's limits are
// shortened through its inputs.
#include "socks5/relay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "support/fresh_engine.h"
#include "support/moved_clock.h"
#include "support/stderr_capture.h"
#include "support/tunnel_peer.h"
#include "ws/transport.h"

namespace zelpor::socks5 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::pattern;
using test::read_binary_message;
using test::server_frame;

TEST(RelayEnd, FirstReasonWinsExceptTheTwoThatAlwaysReplace) {
  Socks5RelayEnd end;
  EXPECT_EQ(end.text(), "Normal");
  EXPECT_TRUE(end.set_if_normal("ClientEof"));
  EXPECT_FALSE(end.set_if_normal("WsRecvErr(Timeout)"));
  EXPECT_EQ(end.text(), "ClientEof");
  end.replace("HeartbeatTimeout");
  EXPECT_EQ(end.text(), "HeartbeatTimeout");
}

class Socks5RelayTest : public ::testing::Test {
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
    relay = std::make_shared<Socks5Relay>();
    relay->client = std::make_shared<tcp::socket>(std::move(client_near));
    relay->uplink = std::make_shared<ws::WsStream>(ws::make_tcp_transport(std::move(uplink_near)),
                                                   ws::BufferedReader{}, "relay.test", "");
    relay->uplink_host = "worker.test";
    relay->dc = 2;
    relay->token = shutdown.child_token();
  }

  rt::JoinHandle<void> start_relay() { return rt::spawn(runtime.executor(), poll_socks5_relay(relay)); }

  // True when the relay ended within `limit`.
  bool ended_within(const rt::JoinHandle<void>& running, rt::Clock::duration limit) {
    auto joined = running.join();
    auto bounded = rt::timeout(limit, std::move(joined));
    return runtime.block_on(std::move(bounded)).ok();
  }

  // Client bytes arrive at the relay host as one message per read.
  void expect_upstream(const Bytes& sent) {
    asio::write(*client, asio::buffer(sent));
    Bytes got;
    while (got.size() < sent.size()) {
      const Bytes message = read_binary_message(*tunnel_peer);
      got.insert(got.end(), message.begin(), message.end());
    }
    EXPECT_EQ(got, sent);
  }

  // A relay host's message arrives at the client unchanged.
  void expect_downstream(const Bytes& payload) {
    asio::write(*tunnel_peer, asio::buffer(server_frame(payload)));
    Bytes got(payload.size());
    asio::read(*client, asio::buffer(got));
    EXPECT_EQ(got, payload);
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  asio::io_context io;
  rt::CancellationToken shutdown;
  std::unique_ptr<tcp::socket> client;       // the test plays the client here
  std::unique_ptr<tcp::socket> tunnel_peer;  // and the relay host here
  Socks5RelayPtr relay;
};

TEST_F(Socks5RelayTest, CarriesBothWaysAndDeliversTheReplyAfterTheClientHalfCloses) {
  relay->initial = pattern(70, 1);
  auto running = start_relay();
  EXPECT_EQ(read_binary_message(*tunnel_peer), relay->initial);
  expect_upstream(pattern(40000, 2));
  expect_downstream(pattern(3000, 3));
  client->shutdown(tcp::socket::shutdown_send);
  expect_downstream(pattern(70000, 4));
  tunnel_peer->close();
  EXPECT_TRUE(ended_within(running, 5s));
  EXPECT_EQ(relay->end.text(), "ClientEof");
  EXPECT_EQ(relay->tx.load(), 70u + 40000u);
  EXPECT_EQ(relay->rx.load(), 3000u + 70000u);
}

// A client that sends nothing for longer than a read window keeps its
// session: the window only checks the overall idle rule and reads again.
TEST_F(Socks5RelayTest, AnIdleClientOutlivesManyReadWindows) {
  relay->client_read_window = 200ms;
  auto running = start_relay();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(running.is_finished()) << relay->end.text();
  expect_upstream(pattern(100, 5));
  expect_downstream(pattern(100, 6));
  shutdown.cancel();
  EXPECT_TRUE(ended_within(running, 2s));
  EXPECT_EQ(relay->end.text(), "WsRecvErr(Io(Kind(Interrupted)))");
}

TEST_F(Socks5RelayTest, UplinkMarkedClosedEndsTheRelayWithinAboutASecond) {
  auto running = start_relay();
  std::this_thread::sleep_for(200ms);
  relay->uplink->mark_closed();
  EXPECT_TRUE(ended_within(running, 3s));
  EXPECT_EQ(relay->end.text(), "WsRecvErr(Io(Kind(ConnectionReset)))");
  // The client's sending side was shut down before the relay ended.
  std::array<uint8_t, 1> byte{};
  boost::system::error_code ec;
  client->read_some(asio::buffer(byte), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(Socks5RelayTest, UplinkEndEndsTheRelayAndShutsTheClientsSendingSide) {
  auto running = start_relay();
  expect_downstream(pattern(10, 7));
  tunnel_peer->close();
  EXPECT_TRUE(ended_within(running, 3s));
  EXPECT_TRUE(relay->end.text().starts_with("WsRecvErr(Io(")) << relay->end.text();
  std::array<uint8_t, 1> byte{};
  boost::system::error_code ec;
  client->read_some(asio::buffer(byte), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// A client that stops reading: the write of a message runs out of time and
// names how far it got.
TEST_F(Socks5RelayTest, ClientWritePastItsLimitEndsTheRelayWithItsProgress) {
  relay->client_write_limit = 300ms;
  auto running = start_relay();
  // Far more than the socket buffers between the relay and the client hold.
  const Bytes message = pattern(8 << 20, 8);
  std::thread sender([&] {
    boost::system::error_code failed;
    for (int i = 0; i < 6 && !failed; ++i)
      asio::write(*tunnel_peer, asio::buffer(server_frame(message)), failed);
  });
  EXPECT_TRUE(ended_within(running, 10s));
  ::shutdown(tunnel_peer->native_handle(), SHUT_RDWR);  // ends the sender's blocked write
  sender.join();
  const std::string reason = relay->end.text();
  EXPECT_TRUE(reason.starts_with("ClientWriteErr(bridge write stopped after ")) << reason;
  EXPECT_TRUE(reason.ends_with("/8388608 bytes: timed out)")) << reason;
}

TEST_F(Socks5RelayTest, SessionShutdownEndsEveryPart) {
  auto running = start_relay();
  std::this_thread::sleep_for(100ms);
  shutdown.cancel();
  EXPECT_TRUE(ended_within(running, 1s));
  EXPECT_EQ(relay->end.text(), "WsRecvErr(Io(Kind(Interrupted)))");
}

// The watch keeps the uplink's heartbeat (keep-alive 15 s: a ping after
// 15 s without data, the tunnel given up 10 s after a ping that nothing
// answers), here on a clock the test moves on: a relay host that stays
// silent ends the relay as a heartbeat timeout, the stall reported for the
// host.
TEST_F(Socks5RelayTest, RelayHostThatNeverAnswersAPingEndsTheRelay) {
  ASSERT_TRUE(test::install_keep_alive_seconds(15));
  test::StderrCapture capture;
  test::MovedClock clock;
  relay->heartbeat_clock = clock.clock();
  auto running = start_relay();
  std::this_thread::sleep_for(100ms);  // the watch has started
  clock.move_on(16s);
  const auto [opcode, payload] = test::read_client_frame(*tunnel_peer);
  EXPECT_EQ(opcode, 0x9);
  EXPECT_EQ(payload, (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  std::this_thread::sleep_for(100ms);  // the ping's send is stamped
  clock.move_on(7s);
  std::this_thread::sleep_for(1500ms);  // a look of the watch, and the heartbeat's check
  EXPECT_FALSE(running.is_finished()) << "the pong limit counts from the ping";
  clock.move_on(4s);
  EXPECT_TRUE(ended_within(running, 20s));
  EXPECT_EQ(relay->end.text(), "HeartbeatTimeout");
  EXPECT_TRUE(relay->uplink->is_closed());
  EXPECT_NE(capture.text().find("Recovery EstablishedStall -> ReconnectSingleFlow scope=relay.test"),
            std::string::npos)
      << capture.text();
}

}  // namespace
}  // namespace zelpor::socks5
