#include "socks5/udp_association.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/log.h"
#include "engine/c_api.h"
#include "socks5/udp_datagram.h"
#include "support/loopback.h"
#include "socks5/udp_tunnel_peer.h"
#include "support/fresh_engine.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"

namespace zelpor::socks5 {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using tcp = ip::tcp;
using udp = ip::udp;
using Bytes = std::vector<uint8_t>;

TEST(UdpAssociation, RelayBindAddress) {
  struct Case {
    const char* local;
    const char* peer;
    const char* bind;
    const char* advertise;
  } cases[] = {
      {"::1", "::1", "::1", "::1"},
      {"127.0.0.1", "127.0.0.9", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "127.200.0.1", "127.0.0.1", "127.0.0.1"},
      {"10.1.2.3", "10.9.9.9", "10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "10.9.9.9", "0.0.0.0", "10.9.9.9"},
      {"::", "2001:db8::1", "::", "2001:db8::1"},
      {"2001:db8::2", "2001:db8::1", "2001:db8::2", "2001:db8::2"},
  };
  for (const auto& c : cases) {
    const auto r =
        udp_relay_bind_address({ip::make_address(c.local), 1080}, {ip::make_address(c.peer), 50000});
    EXPECT_EQ(r.bind, udp::endpoint(ip::make_address(c.bind), 0)) << c.peer;
    EXPECT_EQ(r.advertise, ip::make_address(c.advertise)) << c.peer;
  }
}

Bytes with_payload(Bytes header, std::string_view payload) {
  header.insert(header.end(), payload.begin(), payload.end());
  return header;
}

TEST(UdpAssociation, DatagramParsing) {
  struct Case {
    Bytes bytes;
    std::string_view error;  // empty: parses
    std::string target = {};
    std::string payload = {};
  } cases[] = {
      {{0, 0, 0, 1, 1, 2}, "datagram too short for SOCKS5 UDP header"},
      {{0, 1, 0, 1, 1, 2, 3, 4, 0, 53}, "invalid SOCKS5 UDP reserved bytes"},
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 53}, "SOCKS5 UDP fragmentation not supported"},
      {{0, 0, 0, 1, 1, 2, 3, 4, 0}, "truncated IPv4 SOCKS5 UDP datagram"},
      {with_payload({0, 0, 0, 3, 10}, "abcdefghij0"), "truncated domain SOCKS5 UDP datagram"},
      {Bytes{0, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
       "truncated IPv6 SOCKS5 UDP datagram"},
      {{0, 0, 0, 5, 1, 2, 3, 4, 0, 53}, "unsupported SOCKS5 UDP address type"},
      {{0, 0, 0, 1, 1, 2, 3, 4, 0, 53}, "", "1.2.3.4:53", ""},
      {with_payload({0, 0, 0, 1, 192, 0, 2, 1, 0x1f, 0x90}, "ping"), "", "192.0.2.1:8080", "ping"},
      {with_payload({0, 0, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 1, 187}, "q"), "",
       "example.org:443", "q"},
      {{0, 0, 0, 3, 2, 'a', 0xff, 0, 7}, "", "a\xEF\xBF\xBD:7", ""},
      {with_payload({0, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "v6"), "",
       "[2001:db8::1]:53", "v6"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socks5_udp_datagram(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.error;
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.target;
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(std::string(parsed->payload.begin(), parsed->payload.end()), c.payload);
    // The answer header repeats the request's address as it came.
    const size_t header = c.bytes.size() - c.payload.size();
    Bytes expected(c.bytes.begin(), c.bytes.begin() + static_cast<long>(header));
    expected[2] = 0;
    EXPECT_EQ(build_socks5_udp_header(parsed->atyp, parsed->address, parsed->port), expected) << c.target;
  }
}

TEST(UdpAssociation, ClientPinning) {
  const udp::endpoint a(ip::make_address("10.0.0.5"), 4000), a2(ip::make_address("10.0.0.5"), 4001),
      b(ip::make_address("10.0.0.6"), 4000), lo(ip::make_address("127.0.0.2"), 4000),
      lo2(ip::make_address("127.0.0.2"), 4001), v6(ip::make_address("::1"), 4000);
  struct Case {
    const char* name;
    UdpClientPin pin;
    std::vector<std::pair<udp::endpoint, std::string_view>> sources;  // and the outcome, empty for accepted
  } cases[] = {
      {"port 0: the first source is pinned",
       {std::nullopt, a.address(), false},
       {{a, ""}, {a2, kUnauthorizedPort}, {b, kUnauthorizedIp}, {a, ""}}},
      {"address and port named", {a2, a2.address(), false}, {{a, kUnauthorizedPort}, {a2, ""}}},
      {"loopback peer accepts any loopback source",
       {std::nullopt, ip::make_address("127.0.0.1"), true},
       {{lo, ""}, {lo2, kUnauthorizedPort}, {a, kUnauthorizedIp}}},
      {"loopback includes ::1",
       {std::nullopt, ip::make_address("127.0.0.1"), true},
       {{v6, ""}, {lo, kUnauthorizedPort}}},
      {"another family never matches",
       {std::nullopt, ip::make_address("::ffff:10.0.0.5"), false},
       {{a, kUnauthorizedIp}}},
  };
  for (auto& c : cases) {
    for (const auto& [source, outcome] : c.sources) {
      auto result = pin_udp_client(c.pin, source);
      EXPECT_EQ(result.ok() ? std::string_view() : result.error(), outcome) << c.name << " " << source;
    }
  }
}

// The engine's SOCKS5 proxy on a loopback port, started and stopped through
// its embedding interface, with the route intent the test sets. Its
// AmneziaWG profile points at a loopback peer that never answers, so a
// target session stays in its tunnel acquisition until the 3 s deadline.
class UdpAssociateSession : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    const auto engine_keys = test::new_x25519_key_pair();
    const auto peer_keys = test::new_x25519_key_pair();
    silent_peer_.open(udp::v4());
    silent_peer_.bind({ip::make_address("127.0.0.1"), 0});
    ASSERT_EQ(SetAwgConfig(test::engine_profile(engine_keys, peer_keys.public_key,
                                                silent_peer_.local_endpoint().port())
                               .c_str()),
              0);
  }
  void TearDown() override {
    StopProxy();
    SetRouteIntent(0);
    ResetAwgTunnel();
    core::set_verbose_logging(false);
  }

  // Starts the proxy on a free port of `address` (verbose, so that the
  // debug lines show); the start sets the intent back to none.
  uint16_t listen(const char* address) {
    const uint16_t port = test::free_port(address);
    EXPECT_EQ(StartSocks5Proxy(address, port, 1), 0);
    return port;
  }

  // Greeting and UDP ASSOCIATE with the given request address; returns the
  // connected control socket.
  tcp::socket associate(const char* address, uint16_t port, const Bytes& request_address) {
    tcp::socket s(io_);
    s.connect({ip::make_address(address), port});
    Bytes hello = {5, 1, 0, 5, 3, 0};
    hello.insert(hello.end(), request_address.begin(), request_address.end());
    asio::write(s, asio::buffer(hello));
    Bytes method(2);
    asio::read(s, asio::buffer(method));
    EXPECT_EQ(method, (Bytes{5, 0}));
    return s;
  }

  static Bytes read_reply(tcp::socket& s, size_t n) {
    Bytes reply(n);
    boost::system::error_code ec;
    asio::read(s, asio::buffer(reply), ec);
    return ec ? Bytes{} : reply;
  }

  // An IPv4 association from 127.0.0.1; the control socket and the relay
  // port of the reply.
  std::pair<tcp::socket, uint16_t> associate_v4(uint16_t port) {
    auto control = associate("127.0.0.1", port, {1, 0, 0, 0, 0, 0, 0});
    const Bytes reply = read_reply(control, 10);
    EXPECT_EQ(reply.size(), 10u);
    const uint16_t relay_port = reply.size() == 10 ? static_cast<uint16_t>(reply[8] << 8 | reply[9]) : 0;
    return {std::move(control), relay_port};
  }

  bool udp_port_free(const char* address, uint16_t port) {
    udp::socket probe(io_);
    boost::system::error_code ec;
    probe.open(ip::make_address(address).is_v6() ? udp::v6() : udp::v4(), ec);
    probe.bind({ip::make_address(address), port}, ec);
    return !ec;
  }

  bool logged(const std::string& line) {
    return test::wait_until([&] { return capture_.so_far().find(line) != std::string::npos; });
  }

  asio::io_context io_;
  test::StderrCapture capture_;
  udp::socket silent_peer_{io_};
};

TEST_F(UdpAssociateSession, ReplyCarriesTheBoundIpv4AddressAndTheTcpEndClosesThePort) {
  const uint16_t port = listen("127.0.0.1");
  SetRouteIntent(4);
  auto control = associate("127.0.0.1", port, {1, 0, 0, 0, 0, 0, 0});
  const Bytes reply = read_reply(control, 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
  const uint16_t relay_port = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
  ASSERT_NE(relay_port, 0);
  EXPECT_FALSE(udp_port_free("127.0.0.1", relay_port));
  const std::string established =
      "SOCKS5 UDP ASSOCIATE established: bound 127.0.0.1:" + std::to_string(relay_port) +
      " for TCP peer 127.0.0.1:" + std::to_string(control.local_endpoint().port());
  EXPECT_TRUE(test::wait_until([&] { return capture_.so_far().find(established) != std::string::npos; }))
      << capture_.so_far();

  // Bad datagrams are dropped with their reasons; the association goes on.
  udp::socket client(io_, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const udp::endpoint relay(ip::make_address("127.0.0.1"), relay_port);
  const std::string from = "127.0.0.1:" + std::to_string(client.local_endpoint().port());
  const std::pair<Bytes, std::string> bad[] = {
      {{0, 0, 1, 1, 192, 0, 2, 1, 0, 9, 'x'}, "SOCKS5 fragmentation not supported"},
      {{0, 0, 0, 1, 1, 2}, "datagram too short for SOCKS5 UDP header"},
      {{7, 0, 0, 1, 192, 0, 2, 1, 0, 9}, "invalid SOCKS5 UDP reserved bytes"},
      {{0, 0, 0, 9, 192, 0, 2, 1, 0, 9}, "unsupported SOCKS5 UDP address type"},
  };
  for (const auto& [bytes, line] : bad) client.send_to(asio::buffer(bytes), relay);
  for (const auto& [bytes, line] : bad) {
    const std::string expected =
        "[DEBUG] SOCKS5 UDP parse error from " + from + ": " +
        (line == "SOCKS5 fragmentation not supported" ? "SOCKS5 UDP fragmentation not supported" : line);
    EXPECT_TRUE(test::wait_until([&] { return capture_.so_far().find(expected) != std::string::npos; }))
        << expected;
  }

  // A good one pins the client and opens a target session.
  client.send_to(asio::buffer(Bytes{0, 0, 0, 1, 192, 0, 2, 1, 0, 9, 'h', 'i'}), relay);
  const std::string pinned = "SOCKS5 UDP: pinning association to client endpoint " + from +
                             " (TCP peer: 127.0.0.1:" + std::to_string(control.local_endpoint().port()) + ")";
  EXPECT_TRUE(test::wait_until([&] { return capture_.so_far().find(pinned) != std::string::npos; }))
      << capture_.so_far();
  EXPECT_TRUE(test::wait_until([&] {
    return capture_.so_far().find("[DEBUG] SOCKS5 UDP: Acquiring UDP uplink for 192.0.2.1:9") !=
           std::string::npos;
  }));

  // Another port of the same address is refused once pinned.
  udp::socket other(io_, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  other.send_to(asio::buffer(Bytes{0, 0, 0, 1, 192, 0, 2, 1, 0, 9}), relay);
  const std::string refused = "SOCKS5 UDP: rejected datagram from unauthorized port 127.0.0.1:" +
                              std::to_string(other.local_endpoint().port()) + " (pinned to " + from + ")";
  EXPECT_TRUE(test::wait_until([&] { return capture_.so_far().find(refused) != std::string::npos; }))
      << capture_.so_far();

  control.close();
  EXPECT_TRUE(test::wait_until([&] { return udp_port_free("127.0.0.1", relay_port); }));
}

// Stopping the engine ends the association with its target session still
// acquiring its tunnel: the relay port goes.
TEST_F(UdpAssociateSession, EngineStopEndsTheAssociationAndItsTargets) {
  const uint16_t port = listen("127.0.0.1");
  SetRouteIntent(4);
  auto [control, relay_port] = associate_v4(port);
  ASSERT_NE(relay_port, 0);
  udp::socket client(io_, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  client.send_to(asio::buffer(Bytes{0, 0, 0, 1, 192, 0, 2, 1, 0, 9, 'h', 'i'}),
                 udp::endpoint(ip::make_address("127.0.0.1"), relay_port));
  ASSERT_TRUE(logged("[DEBUG] SOCKS5 UDP: Acquiring UDP uplink for 192.0.2.1:9")) << capture_.so_far();

  StopProxy();
  EXPECT_TRUE(test::wait_until([&] { return udp_port_free("127.0.0.1", relay_port); }));
  // The control connection is closed from the engine's side too.
  const timeval wait{10, 0};
  setsockopt(control.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  uint8_t byte = 0;
  EXPECT_EQ(::recv(control.native_handle(), &byte, 1, 0), 0);
}

// The route intent changes while a target's tunnel is being acquired: the
// target session fails with its warning and leaves the table. The next
// datagram would need a tunnel under the stale route, which no target of
// the association can get any more: the association ends instead, with a
// warning, its control connection closed and its relay port freed, so
// that the client associates again.
TEST_F(UdpAssociateSession, IntentChangedWhileAcquiringEndsTheAssociationAtTheNextTarget) {
  const uint16_t port = listen("127.0.0.1");
  SetRouteIntent(4);
  auto [control, relay_port] = associate_v4(port);
  ASSERT_NE(relay_port, 0);
  udp::socket client(io_, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const udp::endpoint relay(ip::make_address("127.0.0.1"), relay_port);
  const Bytes datagram = {0, 0, 0, 1, 192, 0, 2, 1, 0, 9, 'h', 'i'};
  const std::string acquiring = "[DEBUG] SOCKS5 UDP: Acquiring UDP uplink for 192.0.2.1:9\n";
  const std::string failed = "[WARN] SOCKS5 UDP: Failed to acquire UDP uplink for 192.0.2.1:9\n";
  client.send_to(asio::buffer(datagram), relay);
  ASSERT_TRUE(logged(acquiring)) << capture_.so_far();

  SetRouteIntent(0);
  ASSERT_TRUE(logged(failed)) << capture_.so_far();
  EXPECT_EQ(capture_.so_far().find("SOCKS5 UDP: Uplink established"), std::string::npos);

  client.send_to(asio::buffer(datagram), relay);
  EXPECT_TRUE(logged("[WARN] SOCKS5 UDP ASSOCIATE closed for TCP peer 127.0.0.1:" +
                     std::to_string(control.local_endpoint().port()) +
                     ": the route intent changed since it was established\n"))
      << capture_.so_far();
  EXPECT_TRUE(test::wait_until([&] { return udp_port_free("127.0.0.1", relay_port); }));
  const timeval wait{10, 0};
  setsockopt(control.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  uint8_t byte = 0;
  EXPECT_EQ(::recv(control.native_handle(), &byte, 1, 0), 0);
  const std::string log = capture_.so_far();
  EXPECT_EQ(log.find(acquiring), log.rfind(acquiring)) << log;  // no second target
}

// A listener holds kMaxUdpAssociations associations; the next request is
// refused with a general failure and a warning, and once one ends a new
// one is taken again.
TEST_F(UdpAssociateSession, AssociationsPerListenerAreCapped) {
  const uint16_t port = listen("127.0.0.1");
  SetRouteIntent(4);
  std::vector<tcp::socket> open;
  for (size_t i = 0; i < kMaxUdpAssociations; ++i) {
    auto [control, relay_port] = associate_v4(port);
    ASSERT_NE(relay_port, 0) << i;
    open.push_back(std::move(control));
  }
  auto refused = associate("127.0.0.1", port, {1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(read_reply(refused, 10), (Bytes{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(logged("[WARN] SOCKS5 UDP ASSOCIATE rejected for TCP peer 127.0.0.1:" +
                     std::to_string(refused.local_endpoint().port()) + ": 32 associations already open\n"))
      << capture_.so_far();

  open.front().close();
  EXPECT_TRUE(test::wait_until([&] {
    auto [control, relay_port] = associate_v4(port);
    return relay_port != 0;
  }));
}

TEST_F(UdpAssociateSession, ReplyCarriesTheBoundIpv6Address) {
  const uint16_t port = listen("::1");
  SetRouteIntent(4);
  auto control = associate("::1", port, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const Bytes reply = read_reply(control, 22);
  ASSERT_EQ(reply.size(), 22u);
  Bytes expected = {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 20), expected);
  const uint16_t relay_port = static_cast<uint16_t>(reply[20] << 8 | reply[21]);
  EXPECT_FALSE(udp_port_free("::1", relay_port));
  control.close();
  EXPECT_TRUE(test::wait_until([&] { return udp_port_free("::1", relay_port); }));
}

TEST_F(UdpAssociateSession, RoutesWithoutUdpRefuseWithCommandNotSupported) {
  const uint16_t port = listen("127.0.0.1");
  for (int mode : {0, 1, 3, 5}) {
    SetRouteIntent(mode);
    auto control = associate("127.0.0.1", port, {1, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(read_reply(control, 10), (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0})) << mode;
  }
  const std::string log = capture_.so_far();
  size_t warnings = 0;
  for (size_t at = 0;
       (at = log.find("[WARN] SOCKS5 UDP ASSOCIATE rejected early: active route does not support UDP "
                      "relay (prompting Telegram VoIP TCP TURN fallback)",
                      at)) != std::string::npos;
       ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 4u) << log;
}

// The second route check, once the request's address is in: an intent
// cleared meanwhile refuses the association with its own warning.
TEST_F(UdpAssociateSession, IntentClearedBeforeTheAddressArrivesIsRefusedAtTheSecondCheck) {
  const uint16_t port = listen("127.0.0.1");
  SetRouteIntent(4);
  tcp::socket s(io_);
  s.connect({ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(Bytes{5, 1, 0, 5, 3, 0, 1}));
  Bytes method(2);
  asio::read(s, asio::buffer(method));
  // No early refusal comes: the session waits for the address.
  const timeval wait{0, 300'000};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  uint8_t byte = 0;
  EXPECT_EQ(::recv(s.native_handle(), &byte, 1, 0), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;

  SetRouteIntent(0);
  asio::write(s, asio::buffer(Bytes{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(read_reply(s, 10), (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(
      capture_.so_far().find("[WARN] SOCKS5 UDP ASSOCIATE rejected: Active route does not support UDP\n"),
      std::string::npos)
      << capture_.so_far();
}

TEST_F(UdpAssociateSession, UnknownRequestAddressTypeIsAnsweredWithRep8) {
  const uint16_t port = listen("127.0.0.1");
  SetRouteIntent(4);
  tcp::socket s(io_);
  s.connect({ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(Bytes{5, 1, 0, 5, 3, 0, 9, 0, 0}));
  EXPECT_EQ(read_reply(s, 12), (Bytes{5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace zelpor::socks5
