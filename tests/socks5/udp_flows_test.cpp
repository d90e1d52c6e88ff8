// The tunnel flows of a SOCKS5 UDP association against a real WireGuard
// peer (Debian's wireguard-go with a TUN device and a UDP echo, in a
// network namespace of this test process's own): each target session holds
// one flow of the engine's tunnel session, and gives its port back when it
// ends, whether it ends on its own or is aborted with the association.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "awg/io/flows.h"
#include "awg/io/session.h"
#include "awg/io/tunnel.h"
#include "core/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "socks5/handshake.h"
#include "socks5/socks5_udp_client.h"
#include "socks5/udp_association.h"
#include "socks5/wireguard_go_engine.h"
#include "support/moved_clock.h"
#include "support/stderr_capture.h"
#include "support/tunnel_peer.h"
#include "support/wait_until.h"

namespace zelpor::socks5 {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;
using tcp = ip::tcp;
using udp = ip::udp;
using Bytes = std::vector<uint8_t>;
using test::count_of;

size_t flows_on_the_tunnel() {
  const auto session = awg::active_awg_session();
  return session ? awg::flow_count(*session) : 0;
}

// A payload for the echo on 10.9.0.1:7777, and the datagram it comes back
// in: the target's header, then the payload.
const std::string kEchoPayload(64, 'e');
Bytes echoed_payload() {
  Bytes datagram = test::socks5_udp_header("10.9.0.1", 7777);
  datagram.insert(datagram.end(), kEchoPayload.begin(), kEchoPayload.end());
  return datagram;
}

// An IPv4 association on a control connection the test hands over, its
// flows' silence and the timers of a tunnel it dials kept by `clock`.
rt::Task<void> associate_with_clock(tcp::socket control, rt::CancellationToken shutdown,
                                    rt::LimitClock clock) {
  co_await run_udp_association(control, shutdown, kAtypIpv4, nullptr, clock);
}

class UdpTunnelFlows : public test::WireguardGoEngine {
 protected:
  // A UDP ASSOCIATE from `client`'s address and port; the control socket.
  tcp::socket associate(const udp::socket& client) {
    tcp::socket control(io_);
    control.connect({ip::make_address("127.0.0.1"), proxy_port_});
    const uint16_t port = client.local_endpoint().port();
    const Bytes request = {
        5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    asio::write(control, asio::buffer(request));
    Bytes reply(12);
    asio::read(control, asio::buffer(reply));
    relay_ = udp::endpoint(ip::make_address("127.0.0.1"), static_cast<uint16_t>(reply[10] << 8 | reply[11]));
    return control;
  }

  void send_to(udp::socket& client, const char* target, uint16_t port, std::string_view payload) {
    const auto address = ip::make_address(target);
    Bytes datagram = {0, 0, 0};
    if (address.is_v4()) {
      datagram.push_back(1);
      const auto b = address.to_v4().to_bytes();
      datagram.insert(datagram.end(), b.begin(), b.end());
    } else {
      datagram.push_back(4);
      const auto b = address.to_v6().to_bytes();
      datagram.insert(datagram.end(), b.begin(), b.end());
    }
    datagram.push_back(static_cast<uint8_t>(port >> 8));
    datagram.push_back(static_cast<uint8_t>(port));
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    client.send_to(asio::buffer(datagram), relay_);
  }

  // The association run by the test on the engine's runtime with `clock`
  // (the proxy's own keep the steady clock), for `client`'s address and
  // port; the control socket.
  tcp::socket associate_with(const udp::socket& client, rt::LimitClock clock) {
    auto [near, control] = test::loopback_socket_pair(io_, core::engine_executor());
    association_ = rt::spawn(core::engine_executor(),
                             associate_with_clock(std::move(near), shutdown_.child_token(), clock));
    const uint16_t port = client.local_endpoint().port();
    asio::write(control, asio::buffer(Bytes{127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                                            static_cast<uint8_t>(port)}));
    Bytes reply(10);
    asio::read(control, asio::buffer(reply));
    relay_ = udp::endpoint(ip::make_address("127.0.0.1"), static_cast<uint16_t>(reply[8] << 8 | reply[9]));
    return std::move(control);
  }

  // The next datagram from the relay port (none after `limit`).
  Bytes receive(udp::socket& client, std::chrono::milliseconds limit = 10s) {
    pollfd readable{client.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return {};
    Bytes answer(2048);
    udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = client.receive_from(asio::buffer(answer), from, 0, ec);
    if (ec || from != relay_) return {};
    answer.resize(n);
    return answer;
  }

  void TearDown() override {
    shutdown_.cancel();
    if (association_) {
      EXPECT_TRUE(
          core::engine_runtime().block_on(rt::timeout(std::chrono::seconds(10), association_->join())).ok());
    }
    test::WireguardGoEngine::TearDown();
  }

  asio::io_context io_;
  udp::endpoint relay_;
  rt::CancellationToken shutdown_;
  std::optional<rt::JoinHandle<void>> association_;
};

TEST_F(UdpTunnelFlows, EachTargetHoldsOneFlowUntilItsSessionEnds) {
  test::StderrCapture log;
  udp::socket client(io_, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto control = associate(client);

  send_to(client, "10.9.0.1", 7777, "first");
  Bytes answer(2048);
  udp::endpoint from;
  const timeval limit{10, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const size_t n = client.receive_from(asio::buffer(answer), from);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + static_cast<long>(n)),
            (Bytes{0, 0, 0, 1, 10, 9, 0, 1, 0x1e, 0x61, 'f', 'i', 'r', 's', 't'}));
  EXPECT_EQ(from, relay_);
  EXPECT_EQ(flows_on_the_tunnel(), 1u);

  // A second target that never answers holds a flow of its own.
  send_to(client, "10.9.0.1", 7778, "second");
  EXPECT_TRUE(test::wait_until([] { return flows_on_the_tunnel() == 2; })) << log.so_far();

  // An IPv6 target is refused after its flow was had, and gives it back.
  send_to(client, "fd00::7", 7777, "v6");
  EXPECT_TRUE(test::wait_until([&] {
    return log.so_far().find(
               "AWG UDP: target '[fd00::7]:7777' is IPv6 but no client IPv6 configured; aborting") !=
           std::string::npos;
  }));
  EXPECT_TRUE(test::wait_until([] { return flows_on_the_tunnel() == 2; }));

  // The association ends with its control connection; its aborted target
  // sessions give their ports back.
  control.close();
  EXPECT_TRUE(test::wait_until([] { return flows_on_the_tunnel() == 0; })) << log.so_far();
}

// A target whose flow hears nothing from the tunnel for 120 s ends, here on
// a clock the test moves on (the limit counts from the last answer); the
// next datagram to it opens a new session (a second uplink), which echoes.
TEST_F(UdpTunnelFlows, TwoMinutesOfTunnelSilenceEndTheTargetSession) {
  test::StderrCapture log;
  test::MovedClock clock;
  udp::socket client(io_, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto control = associate_with(client, clock.clock());
  const Bytes echoed = echoed_payload();

  send_to(client, "10.9.0.1", 7777, kEchoPayload);
  EXPECT_EQ(receive(client), echoed);
  EXPECT_EQ(flows_on_the_tunnel(), 1u);
  clock.move_on(110s);
  std::this_thread::sleep_for(1500ms);  // a look of the flow's timer
  EXPECT_EQ(flows_on_the_tunnel(), 1u) << "110 s of silence keep the flow";
  clock.move_on(10s);
  EXPECT_TRUE(test::wait_until([] { return flows_on_the_tunnel() == 0; })) << log.so_far();

  send_to(client, "10.9.0.1", 7777, kEchoPayload);
  EXPECT_EQ(receive(client), echoed);
  std::string lines = "\n";
  lines += log.so_far();
  EXPECT_EQ(count_of(lines, "\nSOCKS5 UDP: Uplink established for 10.9.0.1:7777\n"), 2u) << lines;
}

// The peer goes away and the clock is moved on past the session's limits:
// the session's own new handshake (its timer's, 15 s after the first
// unanswered send) finds nobody, and the flow's session fails its liveness
// check (a send now, nothing heard for 21 s). The peer comes back with the
// same keys and none of the session's state; the target re-acquires a
// tunnel (a second dial) and is answered again, long before its 120 s of
// silence would end it.
TEST_F(UdpTunnelFlows, AFlowWhoseSessionWentStaleReacquires) {
  test::StderrCapture log;
  test::MovedClock clock;
  udp::socket client(io_, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto control = associate_with(client, clock.clock());
  const Bytes echoed = echoed_payload();
  send_to(client, "10.9.0.1", 7777, kEchoPayload);
  ASSERT_EQ(receive(client), echoed);

  // The peer gone, one send into the tunnel starts the session's
  // stale-session clock.
  echo_.reset();
  peer_.reset();
  send_to(client, "10.9.0.1", 7777, kEchoPayload);
  const auto sent_unanswered = [] {
    const auto session = awg::active_awg_session();
    return session && session->peer->unanswered_since.load() != awg::kNothingUnanswered;
  };
  ASSERT_TRUE(test::wait_until(sent_unanswered)) << log.so_far();
  clock.move_on(22s);
  EXPECT_TRUE(test::wait_until([&] {
    return log.so_far().find("AWG: background timer triggered rekey initiation") != std::string::npos;
  })) << log.so_far();
  // The flow asks after its session at most once a second, on a send.
  EXPECT_TRUE(test::wait_until(
      [&] {
        send_to(client, "10.9.0.1", 7777, kEchoPayload);
        return log.so_far().find("liveness check failed") != std::string::npos;
      },
      20s, 200ms))
      << log.so_far();

  ASSERT_NO_FATAL_FAILURE(start_peer());
  EXPECT_TRUE(test::wait_until(
      [&] {
        send_to(client, "10.9.0.1", 7777, kEchoPayload);
        return receive(client, 1s) == echoed;
      },
      100s, 0ms))
      << log.so_far();
  std::string lines = "\n";
  lines += log.so_far();
  EXPECT_NE(lines.find("since data was sent; starting a new handshake"), std::string::npos) << lines;
  EXPECT_GE(count_of(lines, "single-flight dial to primary endpoint"), 2u) << lines;
  // Unless the peer was not back yet for the first new dial (the target then
  // ends, and the next datagram starts it again), the target took its new
  // flow in place.
  if (lines.find("Failed to acquire UDP uplink") == std::string::npos) {
    EXPECT_EQ(count_of(lines, "\nSOCKS5 UDP: Uplink established for 10.9.0.1:7777\n"), 1u) << lines;
  }
}

}  // namespace
}  // namespace zelpor::socks5
