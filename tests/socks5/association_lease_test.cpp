// A SOCKS5 UDP association open across an AmneziaWG profile write, end to
// end: the engine as the shared library driven through its C interface,
// Debian's wireguard-go with a TUN device and a UDP echo on the TUN's
// address in a network namespace of the test process's own, and a SOCKS5
// UDP client on plain sockets that watches its control connection. A
// profile write outdates the association's route; the client's next
// datagrams are either answered, or the association ends (its control
// connection closes) and a new one is answered.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/c_api.h"
#include "socks5/wireguard_go_engine.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"

namespace zelpor::socks5 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEchoPort = zelpor::test::kWgEchoPort;

int loopback_socket(int type) {
  sockaddr_storage local;
  socklen_t len = 0;
  test::fill_address("127.0.0.1", 0, local, len);
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), len), 0);
  return fd;
}

// Waits up to `limit` for `fd` to become readable.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// One association of a SOCKS5 client: the control connection and the
// client's UDP socket, with the relay's address from the reply.
class Association {
 public:
  explicit Association(uint16_t proxy_port)
      : control_(loopback_socket(SOCK_STREAM)), udp_(loopback_socket(SOCK_DGRAM)) {
    sockaddr_storage proxy;
    socklen_t len = 0;
    test::fill_address("127.0.0.1", proxy_port, proxy, len);
    if (::connect(control_, reinterpret_cast<sockaddr*>(&proxy), len) != 0) return;
    if (exchange({5, 1, 0}, 2) != std::vector<uint8_t>{5, 0}) return;
    const auto reply = exchange({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, 10);
    if (reply.size() != 10 || reply[1] != 0) return;
    test::fill_address("127.0.0.1", static_cast<uint16_t>(reply[8] << 8 | reply[9]), relay_, relay_len_);
    open_ = true;
  }
  ~Association() {
    ::close(control_);
    ::close(udp_);
  }
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  bool open() const { return open_; }
  // The client's end of the control connection.
  uint16_t control_port() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(control_, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
  }

  enum class Outcome { Answered, Closed, Neither };

  // Sends `text` to the tunnel's echo on `port` once a second until it comes
  // back, the control connection closes, or `limit` has passed.
  Outcome echo(const std::string& text, std::chrono::seconds limit, uint16_t port = kEchoPort) {
    std::vector<uint8_t> datagram{
        0, 0, 0, 1, 10, 9, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    datagram.insert(datagram.end(), text.begin(), text.end());
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay_), relay_len_);
      const auto next = Clock::now() + 1s;
      while (Clock::now() < next) {
        if (control_closed()) return Outcome::Closed;
        if (!readable(udp_, 100ms)) continue;
        std::vector<uint8_t> answer(2048);
        const ssize_t n = ::recv(udp_, answer.data(), answer.size(), 0);
        answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (answer == datagram) return Outcome::Answered;
      }
    }
    return Outcome::Neither;
  }

 private:
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& request, std::size_t length) {
    if (::send(control_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return {};
    std::vector<uint8_t> reply(length);
    std::size_t got = 0;
    while (got < length && readable(control_, 5000ms)) {
      const ssize_t n = ::recv(control_, reply.data() + got, length - got, 0);
      if (n <= 0) return {};
      got += static_cast<std::size_t>(n);
    }
    return got == length ? reply : std::vector<uint8_t>{};
  }

  bool control_closed() {
    if (!readable(control_, 0ms)) return false;
    uint8_t byte = 0;
    return ::recv(control_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  int control_;
  int udp_;
  sockaddr_storage relay_{};
  socklen_t relay_len_ = 0;
  bool open_ = false;
};

class AssociationAcrossAProfileWrite : public test::WireguardGoEngine {
 protected:
  std::string profile(uint16_t peer_port = zelpor::test::kWgListenPort) const {
    return test::engine_profile(engine_keys_, peer_keys_.public_key, peer_port);
  }

  // After the write, the client's datagrams are answered on its
  // association, or it sees the association end and a new one answers.
  void expect_udp_carried_again(Association& open, test::StderrCapture& log) {
    const auto outcome = open.echo("after the write", 20s);
    ASSERT_NE(outcome, Association::Outcome::Neither) << log.so_far() << peer_->log();
    if (outcome == Association::Outcome::Answered) return;
    Association again(proxy_port_);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(again.echo("on a new association", 20s), Association::Outcome::Answered) << log.so_far();
  }
};

// The association begins under the good profile (its echo answers) or
// under one with a dead endpoint (nothing answers); then the good profile
// is written.
TEST_F(AssociationAcrossAProfileWrite, UdpIsCarriedAgainAfterTheWrite) {
  const int dead = loopback_socket(SOCK_DGRAM);  // takes datagrams, answers none
  sockaddr_storage bound;
  socklen_t len = sizeof bound;
  ::getsockname(dead, reinterpret_cast<sockaddr*>(&bound), &len);
  const struct {
    const char* name;
    uint16_t peer_port;
    Association::Outcome before;
    std::chrono::seconds limit;
  } cases[] = {
      {"the same profile written again", zelpor::test::kWgListenPort, Association::Outcome::Answered, 20s},
      {"a dead endpoint corrected", ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port),
       Association::Outcome::Neither, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SetAwgConfig(profile(c.peer_port).c_str()), 0);
    test::StderrCapture log;
    Association association(proxy_port_);
    ASSERT_TRUE(association.open());
    ASSERT_EQ(association.echo("before the write", c.limit), c.before) << log.so_far();
    ASSERT_EQ(SetAwgConfig(profile().c_str()), 0);
    expect_udp_carried_again(association, log);
  }
  ::close(dead);
}

// What each setting of the embedding interface does to an open association:
// one that leaves the UDP route as it was keeps it (a datagram to a new
// target is answered on it), one that changes the route ends it (its
// control connection closes, with a line that says what changed).
// ResetAwgTunnel ends the tunnel, not the association: a new target dials
// a new tunnel under the same route.
class AssociationAcrossASetting : public test::WireguardGoEngine {};

TEST_F(AssociationAcrossASetting, EndsOnlyWhenTheUdpRouteChanges) {
  constexpr uint16_t kFirstPort = 7200;
  constexpr int kPorts = 40;
  zelpor::test::UdpEcho echoes(test::kTunnelEcho, kFirstPort, kPorts);
  ASSERT_TRUE(echoes.bound());
  const std::string profile = test::engine_profile(engine_keys_, peer_keys_.public_key);
  int64_t network_generation = 1;
  const struct {
    const char* name;
    std::function<void()> apply;
    const char* change;  // the line's reason when the association ends; null when it keeps
  } settings[] = {
      {"SetTlsRecordPadding", [] { SetTlsRecordPadding(1); }, nullptr},
      {"SetClientHelloSplit", [] { SetClientHelloSplit(1); }, nullptr},
      {"SetSocks5UplinkMode", [] { SetSocks5UplinkMode(1); }, nullptr},
      {"SetTransportTls", [] { SetTransportTls(1); }, nullptr},
      {"SetWorkerHost", [] { SetWorkerHost(1, "worker.invalid"); }, nullptr},
      {"SetCacheDir", [] { SetCacheDir("/tmp/zelpor-setting-table"); }, nullptr},
      {"PromoteMtprotoAnycastCandidate", [] { PromoteMtprotoAnycastCandidate(2, 0, "anycast.invalid"); },
       nullptr},
      {"SetRouteTrustPolicy", [] { SetRouteTrustPolicy(1, 0); }, nullptr},
      {"SetRouteIntent, the same intent", [] { SetRouteIntent(4); }, nullptr},
      {"SetRouteIntentWithGeneration, the same intent", [] { SetRouteIntentWithGeneration(4, 1, 1); },
       nullptr},
      {"SetAwgPersistentKeepalive", [] { SetAwgPersistentKeepalive(25); }, nullptr},
      {"ResetAwgTunnel", [] { ResetAwgTunnel(); }, nullptr},
      {"SetAwgConfig, the same profile", [&] { ASSERT_EQ(SetAwgConfig(profile.c_str()), 0); },
       "the AmneziaWG profile changed"},
      {"SetRouteIntentWithGeneration, a new generation", [] { SetRouteIntentWithGeneration(4, 7, 1); },
       "the route intent changed"},
      {"SetRouteIntent, no route", [] { SetRouteIntent(0); }, "the route intent changed"},
      {"SetNetworkGeneration", [&] { SetNetworkGeneration(++network_generation); },
       "the network profile changed"},
  };
  uint16_t port = kFirstPort;
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    ASSERT_LT(port + 1, kFirstPort + kPorts);
    SetRouteIntent(4);
    test::StderrCapture log;
    Association association(proxy_port_);
    ASSERT_TRUE(association.open());
    ASSERT_EQ(association.echo("before", 20s, port++), Association::Outcome::Answered) << log.so_far();
    setting.apply();
    const auto outcome = association.echo("after", 20s, port++);
    const std::string closed = "[WARN] SOCKS5 UDP ASSOCIATE closed for TCP peer 127.0.0.1:" +
                               std::to_string(association.control_port()) + ": ";
    if (setting.change == nullptr) {
      EXPECT_EQ(outcome, Association::Outcome::Answered) << log.so_far() << peer_->log();
      EXPECT_EQ(log.so_far().find(closed), std::string::npos) << log.so_far();
    } else {
      EXPECT_EQ(outcome, Association::Outcome::Closed) << log.so_far();
      EXPECT_NE(log.so_far().find(closed + setting.change + " since it was established\n"), std::string::npos)
          << log.so_far();
    }
  }
}

}  // namespace
}  // namespace zelpor::socks5
