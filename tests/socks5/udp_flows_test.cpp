// The tunnel flows of a SOCKS5 UDP association against a real WireGuard
// peer (Debian's wireguard-go with a TUN device and a UDP echo, in a
// network namespace of this test process's own): each target session holds
// one flow of the engine's tunnel session, and gives its port back when it
// ends, whether it ends on its own or is aborted with the association.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "awg/io/flows.h"
#include "awg/io/tunnel.h"
#include "socks5/wireguard_go_engine.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"

namespace zelpor::socks5 {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;
using tcp = ip::tcp;
using udp = ip::udp;
using Bytes = std::vector<uint8_t>;

size_t flows_on_the_tunnel() {
  const auto session = awg::active_awg_session();
  return session ? awg::flow_count(*session) : 0;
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

  asio::io_context io_;
  udp::endpoint relay_;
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

}  // namespace
}  // namespace zelpor::socks5
