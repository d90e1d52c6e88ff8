// StopProxy while the AmneziaWG dial of a SOCKS5 UDP association runs,
// through the shared library and its C interface: a profile whose primary
// endpoint is a name the resolver does not know (the primary fails at once)
// and whose fallbacks are loopback sockets that take datagrams and answer
// none, so that the failover is under way a moment after the client's first
// datagram. What the dead endpoints receive after StopProxy has returned is
// counted.
//
// The operating system's send(2) is the one thing stood in for: every send
// of the process passes through the definition below on its way to the C
// library's. Armed, it holds the next send to a dead endpoint on the thread
// that makes it, as a kernel that is slow to take a datagram would: the
// dial's thread is then held inside its send.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "awg/udp_relay.h"
#include "engine/c_api.h"
#include "engine/session_api.h"
#include "socks5/socks5_udp_client.h"
#include "socks5/udp_tunnel_peer.h"
#include "support/fresh_engine.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"

namespace zelpor::socks5 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The send to hold: the ports of the dead endpoints, and how long, while
// armed. Once the held datagram has gone, when it went.
class SendHold {
 public:
  void arm(std::set<uint16_t> ports, std::chrono::milliseconds hold) {
    std::lock_guard lock(mutex_);
    ports_ = std::move(ports);
    hold_ = hold;
  }
  // How long to hold a send on `fd`: armed, and a socket connected to a
  // dead endpoint. Disarms.
  std::optional<std::chrono::milliseconds> take(int fd) {
    std::lock_guard lock(mutex_);
    if (!hold_ || !ports_.contains(peer_port(fd))) return std::nullopt;
    holding_ = true;
    return std::exchange(hold_, std::nullopt);
  }
  void sent() {
    std::lock_guard lock(mutex_);
    sent_at_ = Clock::now();
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  std::optional<Clock::time_point> sent_at() {
    std::lock_guard lock(mutex_);
    return sent_at_;
  }

 private:
  static uint16_t peer_port(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET)
      return 0;
    return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  }

  std::mutex mutex_;
  std::set<uint16_t> ports_;
  std::optional<std::chrono::milliseconds> hold_;
  bool holding_ = false;
  std::optional<Clock::time_point> sent_at_;
};

SendHold& send_hold() {
  static SendHold hold;
  return hold;
}

}  // namespace
}  // namespace zelpor::socks5

// Exported, so that the engine's library binds its sends to it.
extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void* data, size_t len,
                                                               int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const auto libc_send = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "send"));
  auto& hold = zelpor::socks5::send_hold();
  const auto held = hold.take(fd);
  if (held) std::this_thread::sleep_for(*held);
  const ssize_t sent = libc_send(fd, data, len, flags);
  if (held) hold.sent();
  return sent;
}

namespace zelpor::socks5 {
namespace {

constexpr const char* kDeadPrimary = "dead-primary.invalid:51820";

class DialStop : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    for (int i = 0; i < 3; ++i) dead_.push_back(awg::test::bind_loopback_udp());
    proxy_port_ = test::free_port(kListen);
  }
  void TearDown() override {
    StopProxy();
    SetRouteIntent(0);
    ResetAwgTunnel();
    for (const auto& socket : dead_) ::close(socket.fd);
  }

  // The profile: the unknown primary, the dead fallbacks, and `junk` junk
  // datagrams before each initiation.
  std::string profile(int junk) const {
    std::string fallbacks;
    for (const auto& socket : dead_) {
      if (!fallbacks.empty()) fallbacks += ", ";
      fallbacks += "127.0.0.1:" + std::to_string(socket.port);
    }
    const test::X25519KeyPair engine = test::new_x25519_key_pair();
    const test::X25519KeyPair peer = test::new_x25519_key_pair();
    return "[Interface]\nPrivateKey = " + awg::test::base64_of(engine.private_key) +
           "\nAddress = 10.9.0.2/32\nJc = " + std::to_string(junk) + "\nJmin = 40\nJmax = 70\n\n[Peer]\n" +
           "PublicKey = " + awg::test::base64_of(peer.public_key) + "\nEndpoint = " + kDeadPrimary +
           "\nFallbackEndpoints = " + fallbacks + "\n";
  }

  // The SOCKS5 proxy on the WARP AmneziaWG route.
  void start() {
    ASSERT_EQ(StartSocks5Proxy(kListen, proxy_port_, 1), 0);
    SetRouteIntent(4);
  }

  std::set<uint16_t> dead_ports() const {
    std::set<uint16_t> ports;
    for (const auto& socket : dead_) ports.insert(socket.port);
    return ports;
  }

  // The datagrams queued on the dead sockets since the last call.
  std::size_t drain() const {
    std::size_t taken = 0;
    std::vector<uint8_t> buffer(2048);
    for (const auto& socket : dead_) {
      while (::recv(socket.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) ++taken;
    }
    return taken;
  }

  static constexpr const char* kListen = "127.0.0.1";
  std::vector<awg::test::LoopbackUdp> dead_;
  uint16_t proxy_port_ = 0;
};

// The dial's thread held inside a send to a fallback when StopProxy comes.
// Held for less than StopProxy's 5 s wait for the dial, the datagram goes
// before StopProxy returns and nothing comes after. Held for longer,
// StopProxy returns at the end of its wait with a warning that names the
// dial, and the held datagram is the only one to come after it. The longer
// hold outlasts StopProxy's 5 s wait for the listener too, which waits as
// long when the listener runs on the held thread's loop.
struct HeldSend {
  const char* name;
  std::chrono::milliseconds hold;
  bool past_the_wait;
};

class HeldSendAtStop : public DialStop, public ::testing::WithParamInterface<HeldSend> {};

TEST_P(HeldSendAtStop, StopProxyWaitsForTheDialOrNamesIt) {
  const HeldSend row = GetParam();
  ASSERT_EQ(SetAwgConfig(profile(0).c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  test::StderrCapture log;
  send_hold().arm(dead_ports(), row.hold);
  test::Socks5UdpClient user(kListen, proxy_port_);
  ASSERT_TRUE(user.associated());
  ASSERT_TRUE(user.send(test::socks5_udp_header("10.9.0.1", 7100), "first"));
  ASSERT_TRUE(zelpor::test::wait_until([] { return send_hold().holding(); }, 10s)) << log.so_far();
  const auto stopped = Clock::now();
  StopProxy();
  const auto returned = Clock::now();
  const std::size_t before = drain();
  ASSERT_TRUE(zelpor::test::wait_until([] { return send_hold().sent_at().has_value(); }, 15s));
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "StopProxy returned after " << ms(returned - stopped) << " ms; the held datagram went "
            << ms(*send_hold().sent_at() - stopped) << " ms after the call\n";
  std::this_thread::sleep_for(500ms);
  const std::size_t after = drain();
  const std::string lines = log.so_far();
  const std::string warning =
      std::string("[WARN] [profile='Custom AWG (") + kDeadPrimary +
      ")', stage='stop_wait_expired', endpoint='" + kDeadPrimary +
      "'] StopProxy: the AmneziaWG dial still runs 5s after it was ended; it ends at its next wait\n";
  if (row.past_the_wait) {
    EXPECT_EQ(test::count_of(lines, warning), 1u) << lines;
    EXPECT_GT(*send_hold().sent_at(), returned);
    EXPECT_EQ(after, 1u) << lines;  // the held datagram, and nothing after it
  } else {
    EXPECT_EQ(test::count_of(lines, "stage='stop_wait_expired'"), 0u) << lines;
    EXPECT_LT(*send_hold().sent_at(), returned);
    EXPECT_GE(before, 1u);  // the held datagram among them
    EXPECT_EQ(after, 0u) << lines;
  }
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldSendAtStop,
                         ::testing::Values(HeldSend{"WithinTheWait", 1500ms, false},
                                           HeldSend{"PastTheWait", 11s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop and start again at moments spread over the failover (its junk and
// initiations to the first fallback, the retransmissions, the move to the
// next one): the dead endpoints receive nothing once StopProxy has returned.
// ZELPOR_STOP_CYCLES sets the number of cycles (10 unless given).
TEST_F(DialStop, StopsDuringAFailoverSendNothingAfterTheyReturn) {
  const char* given = std::getenv("ZELPOR_STOP_CYCLES");
  const int cycles = given != nullptr ? std::atoi(given) : 10;
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> stop_after_ms(0, 2400);
  test::StderrCapture log;
  std::size_t late = 0;
  std::size_t sent_before = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    ASSERT_EQ(SetAwgConfig(profile(4).c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(start());
    {
      test::Socks5UdpClient user(kListen, proxy_port_);
      ASSERT_TRUE(user.associated());
      ASSERT_TRUE(user.send(test::socks5_udp_header("10.9.0.1", static_cast<uint16_t>(7100 + cycle)), "q"));
      std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms(random)));
      StopProxy();
    }
    sent_before += drain();
    std::this_thread::sleep_for(250ms);
    const std::size_t after = drain();
    EXPECT_EQ(after, 0u) << "cycle " << cycle << ", seed " << seed;
    late += after;
  }
  std::cout << cycles << " cycles: " << sent_before << " datagrams before the returns, " << late
            << " after\n";
  EXPECT_GT(sent_before, 0u) << log.so_far();
}

}  // namespace
}  // namespace zelpor::socks5
