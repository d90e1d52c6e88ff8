// SOCKS5 UDP through the engine's AmneziaWG tunnel, end to end: the engine
// as the shared library, driven through its C interface only (a SOCKS5
// session, an INI profile, the WARP AmneziaWG route intent); Debian's
// wireguard-go with a TUN device and a UDP echo on the TUN's address, in a
// network namespace of this test process's own; and Debian's python3-socks
// as the SOCKS5 UDP client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "awg/udp_relay.h"
#include "engine/c_api.h"
#include "support/child_process.h"
#include "engine/engine_text.h"
#include "support/loopback.h"
#include "socks5/socks5_udp_client.h"
#include "socks5/wireguard_go_engine.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"

namespace zelpor::socks5 {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using zelpor::test::ChildProcess;
using zelpor::test::count_of;
using zelpor::test::take;

constexpr const char* kEcho = test::kTunnelEcho;
constexpr uint16_t kEchoPort = zelpor::test::kWgEchoPort;

class Socks5UdpThroughWireguardGo : public test::WireguardGoEngine {
 protected:
  // A profile whose endpoint and first five fallbacks are sockets of `dead`
  // (they take datagrams and answer none), with wireguard-go's port as the
  // sixth fallback when given: the length of the WARP preset's list.
  std::string dead_endpoints_profile(std::vector<awg::test::LoopbackUdp>& dead,
                                     std::optional<uint16_t> live = std::nullopt) {
    std::vector<uint16_t> fallbacks;
    for (int i = 0; i < 6; ++i) {
      dead.push_back(awg::test::bind_loopback_udp());
      if (i > 0) fallbacks.push_back(dead.back().port);
    }
    if (live) fallbacks.push_back(*live);
    std::string list;
    for (const uint16_t port : fallbacks) {
      if (!list.empty()) list += ", ";
      list += "127.0.0.1:" + std::to_string(port);
    }
    return test::engine_profile(engine_keys_, peer_keys_.public_key, dead.front().port) +
           "FallbackEndpoints = " + list + "\n";
  }

  std::unique_ptr<ChildProcess> client(std::vector<std::string> commands) {
    std::vector<std::string> argv = {"/usr/bin/python3", ZELPOR_UDP_CLIENT, std::to_string(proxy_port_)};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return std::make_unique<ChildProcess>(argv);
  }
};

TEST_F(Socks5UdpThroughWireguardGo, DatagramsComeBackWithTheTargetsHeader) {
  test::StderrCapture log;
  const json stats_before = json::parse(take(GetStatsJson()));
  auto python = client({"echo", kEcho, std::to_string(kEchoPort), "3", "1", "echo", kEcho,
                        std::to_string(kEchoPort), "3", "1200", "send", "fd00::7", "7777", "hold"});
  ASSERT_TRUE(python->wait_stdout("holding\n", 20s))
      << python->out() << python->err() << log.so_far() << peer_->log();
  const std::string expected =
      "1 True 10.9.0.1 7777\n1 True 10.9.0.1 7777\n1 True 10.9.0.1 7777\n"
      "1200 True 10.9.0.1 7777\n1200 True 10.9.0.1 7777\n1200 True 10.9.0.1 7777\n"
      "holding\n";
  EXPECT_EQ(python->out(), expected) << python->err();

  const std::string v6_warning =
      "[WARN] AWG UDP: target '[fd00::7]:7777' is IPv6 but no client IPv6 configured; aborting";
  EXPECT_TRUE(test::wait_until([&] { return log.so_far().find(v6_warning) != std::string::npos; }))
      << log.so_far();
  std::string lines = "\n";  // every line, the first too, follows a line feed
  lines += log.so_far();
  EXPECT_EQ(count_of(lines, "\nSOCKS5 UDP ASSOCIATE established: bound 127.0.0.1:"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "\nSOCKS5 UDP: Uplink established for 10.9.0.1:7777\n"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "\nSOCKS5 UDP: Uplink established for [fd00::7]:7777\n"), 1u) << lines;

  // The payload bytes both ways, in the engine's statistics; the tunnel's
  // own counters in the VPN status.
  const json stats = json::parse(take(GetStatsJson()));
  const int64_t payload_bytes = 3 * 1 + 3 * 1200;
  EXPECT_EQ(stats["tx_bytes"].get<int64_t>() - stats_before["tx_bytes"].get<int64_t>(), payload_bytes);
  EXPECT_EQ(stats["rx_bytes"].get<int64_t>() - stats_before["rx_bytes"].get<int64_t>(), payload_bytes);
  const json vpn = json::parse(take(GetVpnStatusJson()));
  EXPECT_EQ(vpn["awg_init_sent"], 1) << vpn.dump();
  EXPECT_EQ(vpn["awg_resp_received"], 1) << vpn.dump();
  EXPECT_GT(vpn["awg_bytes_received"].get<int64_t>(), payload_bytes) << vpn.dump();

  // The client goes: its control connection closes, and the relay port
  // with it.
  std::smatch bound;
  ASSERT_TRUE(
      std::regex_search(lines, bound, std::regex("ASSOCIATE established: bound 127\\.0\\.0\\.1:(\\d+) ")));
  const uint16_t relay_port = static_cast<uint16_t>(std::stoi(bound[1]));
  python.reset();
  EXPECT_TRUE(test::wait_until([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage address;
    socklen_t len = 0;
    test::fill_address("127.0.0.1", relay_port, address, len);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), len) == 0;
    ::close(fd);
    return free;
  }));
}

// One target carries more than its 128 KiB byte budget over a conversation:
// each payload taken into the tunnel gives its bytes back.
TEST_F(Socks5UdpThroughWireguardGo, OneTargetCarriesMoreThanItsByteBudget) {
  auto python = client({"echo", kEcho, std::to_string(kEchoPort), "40", "4000", "hold"});
  ASSERT_TRUE(python->wait_stdout("holding\n", 60s)) << python->out() << python->err();
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "4000 True 10.9.0.1 7777\n";
  EXPECT_EQ(python->out(), expected + "holding\n") << python->err();
}

// A fresh association, the tunnel already up, sends one first datagram to
// each of 64 targets back to back: every one is answered.
TEST_F(Socks5UdpThroughWireguardGo, ABurstOfFirstDatagramsToNewTargetsIsAllAnswered) {
  constexpr uint16_t kFirstPort = 7000;
  constexpr int kTargets = 64;
  std::vector<std::unique_ptr<zelpor::test::UdpEcho>> echoes;
  for (int i = 0; i < kTargets; ++i) {
    echoes.push_back(std::make_unique<zelpor::test::UdpEcho>(kEcho, static_cast<uint16_t>(kFirstPort + i)));
    ASSERT_TRUE(echoes.back()->bound());
  }
  auto python = client({"echo", kEcho, std::to_string(kEchoPort), "1", "10", "hold"});
  ASSERT_TRUE(python->wait_stdout("holding\n", 20s)) << python->out() << python->err();

  test::Socks5UdpClient burst(listen_address_, proxy_port_);
  ASSERT_TRUE(burst.associated());
  for (int i = 0; i < kTargets; ++i) {
    ASSERT_TRUE(burst.send(test::socks5_udp_header(kEcho, static_cast<uint16_t>(kFirstPort + i)), "first"));
  }
  std::set<uint16_t> answered;
  while (answered.size() < kTargets) {
    const auto answer = burst.receive(10s);
    if (!answer) break;
    ASSERT_EQ(answer->size(), 15u);
    answered.insert(static_cast<uint16_t>((*answer)[8] << 8 | (*answer)[9]));
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kTargets));
}

// A burst of first datagrams to 256 new targets, more target tasks than an
// association may run: those past the cap are dropped, and the burst's
// drops are told in one line.
TEST_F(Socks5UdpThroughWireguardGo, ABurstPastTheTargetTaskCapIsToldOnce) {
  constexpr uint16_t kFirstPort = 7000;
  constexpr int kTargets = 256;
  zelpor::test::UdpEcho echoes(kEcho, kFirstPort, kTargets);
  ASSERT_TRUE(echoes.bound());
  auto python = client({"echo", kEcho, std::to_string(kEchoPort), "1", "10", "hold"});
  ASSERT_TRUE(python->wait_stdout("holding\n", 20s)) << python->out() << python->err();

  test::StderrCapture log;
  test::Socks5UdpClient burst(listen_address_, proxy_port_);
  ASSERT_TRUE(burst.associated());
  for (int i = 0; i < kTargets; ++i) {
    ASSERT_TRUE(burst.send(test::socks5_udp_header(kEcho, static_cast<uint16_t>(kFirstPort + i)), "first"));
  }
  std::set<uint16_t> answered;
  while (const auto answer = burst.receive(3s))
    answered.insert(static_cast<uint16_t>((*answer)[8] << 8 | (*answer)[9]));
  EXPECT_GE(answered.size(), 64u);
  EXPECT_LT(answered.size(), static_cast<std::size_t>(kTargets));
  EXPECT_EQ(count_of(log.so_far(), "[WARN] SOCKS5 UDP: dropping datagrams from TCP peer 127.0.0.1:"), 1u)
      << log.so_far();
  EXPECT_EQ(count_of(log.so_far(), ": it runs as many target tasks as an association may (128)\n"), 1u);
}

// Answers each datagram on 10.9.0.1:7778 with as many bytes as the number
// its payload starts with, and keeps the source port of each.
class SizedAnswers {
 public:
  static constexpr uint16_t kPort = 7778;

  SizedAnswers() {
    sockaddr_storage address;
    socklen_t len = 0;
    zelpor::test::fill_address(kEcho, kPort, address, len);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const timeval tick{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), len) == 0;
    thread_ = std::thread([this] {
      std::vector<uint8_t> buffer(65536);
      while (!stopping_) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) continue;
        const std::size_t size = std::stoul(std::string(buffer.begin(), buffer.begin() + n));
        {
          std::lock_guard lock(mutex_);
          ports_.push_back(ntohs(from.sin_port));
        }
        const std::vector<uint8_t> answer(size, 'a');
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  }
  ~SizedAnswers() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::vector<uint16_t> source_ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<uint16_t> ports_;
  std::thread thread_;
};

// A datagram that cannot be sent on, one way or the other, between two that
// can: the proxy's address (the relay's family), the oversized payload and
// the size of the answer it asks for.
struct OversizedDatagram {
  const char* name;
  const char* proxy;
  std::size_t payload;  // bytes of the oversized request
  std::size_t answer;   // bytes the peer answers it with
};

class OversizedDatagramsThroughWireguardGo : public Socks5UdpThroughWireguardGo,
                                             public ::testing::WithParamInterface<OversizedDatagram> {
 protected:
  void SetUp() override {
    listen_address_ = GetParam().proxy;
    Socks5UdpThroughWireguardGo::SetUp();
  }
};

// The datagram is dropped (with its debug line) and the target's flow goes
// on from the same tunnel port: the answers before and after it come back,
// and the peer sees every request it got from one port.
TEST_P(OversizedDatagramsThroughWireguardGo, TheFlowGoesOnFromTheSamePort) {
  test::StderrCapture log;
  SizedAnswers peer;
  ASSERT_TRUE(peer.bound());
  test::Socks5UdpClient user(listen_address_, proxy_port_);
  ASSERT_TRUE(user.associated());
  const auto header = test::socks5_udp_header(kEcho, SizedAnswers::kPort);
  ASSERT_TRUE(user.send(header, "5"));
  const auto first = user.receive(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), header.size() + 5);

  std::string oversized = std::to_string(GetParam().answer);
  oversized.resize(GetParam().payload, ' ');
  ASSERT_TRUE(user.send(header, oversized));
  ASSERT_TRUE(test::wait_until([&] {
    return log.so_far().find("[DEBUG] SOCKS5 UDP: dropped a datagram for 10.9.0.1:7778: ") !=
           std::string::npos;
  })) << log.so_far();
  ASSERT_TRUE(user.send(header, "7"));
  const auto next = user.receive(10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), header.size() + 7) << "the oversized datagram reached the client";
  const auto ports = peer.source_ports();
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 1u) << "the flow moved to another port";
}

INSTANTIATE_TEST_SUITE_P(Ways, OversizedDatagramsThroughWireguardGo,
                         ::testing::Values(
                             // 65,507 bytes back, over an IPv4 relay: with its 10-byte header more
                             // than one client datagram holds.
                             OversizedDatagram{"AnswerTooLargeForTheClient", "127.0.0.1", 5, 65507},
                             // From a client on IPv6 to an IPv4 target: more than an IPv4 packet
                             // carries (65,507 bytes).
                             OversizedDatagram{"RequestTooLargeForAnIpv4Packet", "::1", 65517, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// The tunnel shapes of the large echoes: wireguard-go's default MTU, the
// engine's own, and a peer whose MTU is far above the engine's (its
// transport datagrams are larger than the engine's pooled buffers).
struct TunnelMtus {
  int peer;
  int engine;
};

class LargeDatagramsThroughWireguardGo : public Socks5UdpThroughWireguardGo,
                                         public ::testing::WithParamInterface<TunnelMtus> {
 protected:
  void SetUp() override {
    ipv6_ = true;
    peer_mtu_ = GetParam().peer;
    engine_mtu_ = GetParam().engine;
    Socks5UdpThroughWireguardGo::SetUp();
  }
};

// Every size comes back whole, over IPv4 and IPv6: the engine splits what
// exceeds its MTU, and puts the peer's fragments back together.
TEST_P(LargeDatagramsThroughWireguardGo, EchoesOfEverySizeComeBackWhole) {
  std::vector<std::string> commands;
  std::string expected;
  for (const std::string host : {kEcho, test::kTunnelEcho6}) {
    for (const char* size : {"1", "1200", "1400", "4000", "65000"}) {
      commands.insert(commands.end(), {"echo", host, std::to_string(kEchoPort), "1", size});
      expected += std::string(size) + " True " + host + " 7777\n";
    }
  }
  commands.push_back("hold");
  auto python = client(commands);
  ASSERT_TRUE(python->wait_stdout("holding\n", 60s)) << python->out() << python->err() << peer_->log();
  EXPECT_EQ(python->out(), expected + "holding\n") << python->err();
}

INSTANTIATE_TEST_SUITE_P(Mtus, LargeDatagramsThroughWireguardGo,
                         ::testing::Values(TunnelMtus{1420, 1420}, TunnelMtus{1280, 1280},
                                           TunnelMtus{9000, 1280}),
                         [](const auto& info) {
                           return "peer" + std::to_string(info.param.peer) + "engine" +
                                  std::to_string(info.param.engine);
                         });

// Sends `count` numbered datagrams to the echo, `gap` apart, taking the
// answers in between, and then waits `tail` for the last ones: the numbers
// that came back. `after_send`, when given, runs after each send with its
// number.
std::set<int> numbered_echoes(const test::Socks5UdpClient& user, int count, std::chrono::milliseconds gap,
                              std::chrono::milliseconds tail,
                              const std::function<void(int)>& after_send = {}) {
  const auto header = test::socks5_udp_header(kEcho, kEchoPort);
  std::set<int> echoed;
  const auto take_answers_until = [&](std::chrono::steady_clock::time_point until) {
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      const auto answer = user.receive(
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!answer || answer->size() <= header.size()) continue;
      echoed.insert(std::stoi(
          std::string(answer->begin() + static_cast<std::ptrdiff_t>(header.size()), answer->end())));
    }
  };
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(user.send(header, std::to_string(i)));
    if (after_send) after_send(i);
    take_answers_until(started + gap * (i + 1));
  }
  take_answers_until(std::chrono::steady_clock::now() + tail);
  return echoed;
}

// A distant peer: wireguard-go behind a relay of the tests' own that holds
// each of its answers back, and datagrams 100 ms apart from before the
// tunnel exists, under the route's 3 s bound on the acquisition. At 1.4 s
// the dial has the answer to its newest initiation before the route gives
// up: the session starts on the handshake the peer kept, and every datagram
// comes back. At 1.8 and 2.2 s that answer would come after the route has
// given up: the session starts in time on an earlier handshake and moves
// onto the newest when its answer comes, and the datagrams from then on
// come back. Other associations opened while the dial runs, one with each
// of the first datagrams, wait for the dial lock up to their own bound and
// take the session the dial hands over: none of them fails.
struct DistantPeer {
  int delay_ms;
  int datagrams;
  int least_echoed;
};

class DistantPeerThroughWireguardGo : public test::WireguardGoEngine,
                                      public ::testing::WithParamInterface<DistantPeer> {};

TEST_P(DistantPeerThroughWireguardGo, DatagramsComeBackOnceTheTunnelIsUp) {
  const DistantPeer row = GetParam();
  awg::test::UdpRelay relay(zelpor::test::kWgListenPort, false, std::chrono::milliseconds(row.delay_ms));
  ASSERT_EQ(SetAwgConfig(test::engine_profile(engine_keys_, peer_keys_.public_key, relay.port()).c_str()), 0);
  test::StderrCapture log;
  test::Socks5UdpClient user(listen_address_, proxy_port_);
  ASSERT_TRUE(user.associated());
  constexpr int kOthers = 5;
  constexpr uint16_t kOthersFirstPort = 7101;
  std::vector<std::unique_ptr<test::Socks5UdpClient>> others;
  const auto open_another = [&](int i) {
    if (i >= kOthers) return;
    others.push_back(std::make_unique<test::Socks5UdpClient>(listen_address_, proxy_port_));
    EXPECT_TRUE(others.back()->associated());
    EXPECT_TRUE(others.back()->send(
        test::socks5_udp_header(kEcho, static_cast<uint16_t>(kOthersFirstPort + i)), "another"));
  };
  const std::set<int> echoed =
      numbered_echoes(user, row.datagrams, 100ms, std::chrono::milliseconds(row.delay_ms) + 2s, open_another);
  RecordProperty("echoed", static_cast<int>(echoed.size()));
  std::cout << "echoed " << echoed.size() << " of " << row.datagrams << " at " << row.delay_ms << " ms\n";
  const std::string lines = log.so_far();
  EXPECT_GE(static_cast<int>(echoed.size()), row.least_echoed) << lines << peer_->log();
  EXPECT_EQ(count_of(lines, "SOCKS5 UDP: Uplink established for 10.9.0.1:7777\n"), 1u) << lines;
  for (int i = 0; i < kOthers; ++i) {
    const std::string other = "10.9.0.1:" + std::to_string(kOthersFirstPort + i);
    EXPECT_EQ(count_of(lines, "SOCKS5 UDP: Uplink established for " + other + "\n"), 1u) << other;
  }
  EXPECT_EQ(count_of(lines, "Failed to acquire UDP uplink"), 0u) << lines;
  // Once one comes back, every later one does.
  ASSERT_FALSE(echoed.empty());
  EXPECT_EQ(static_cast<int>(echoed.size()), row.datagrams - *echoed.begin()) << lines;
}

INSTANTIATE_TEST_SUITE_P(Delays, DistantPeerThroughWireguardGo,
                         ::testing::Values(DistantPeer{1400, 40, 40}, DistantPeer{1800, 100, 60},
                                           DistantPeer{2200, 100, 50}),
                         [](const auto& info) { return std::to_string(info.param.delay_ms) + "ms"; });

// A client of a distant peer that gives up on each query: one association
// per query, closed 2 s after it was opened whether answered or not, the
// next one 0.1 s later, wireguard-go 1.8 s away. The first association
// closes before the tunnel is up; that is not the peer's failure: the dial
// goes on, its session serves the next associations, and the circuit
// breaker stays closed.
TEST_F(Socks5UdpThroughWireguardGo, QueriesOfAClientThatGivesUpAreAnsweredOnceTheTunnelIsUp) {
  awg::test::UdpRelay relay(zelpor::test::kWgListenPort, false, 1800ms);
  ASSERT_EQ(SetAwgConfig(test::engine_profile(engine_keys_, peer_keys_.public_key, relay.port()).c_str()), 0);
  test::StderrCapture log;
  constexpr int kQueries = 8;
  const auto header = test::socks5_udp_header(kEcho, kEchoPort);
  std::vector<int> answered;
  for (int i = 0; i < kQueries; ++i) {
    const auto opened = std::chrono::steady_clock::now();
    {
      test::Socks5UdpClient query(listen_address_, proxy_port_);
      ASSERT_TRUE(query.associated());
      char text[16];
      std::snprintf(text, sizeof text, "q%d", i);
      ASSERT_TRUE(query.send(header, text));
      const auto closes = opened + 2s;
      while (std::chrono::steady_clock::now() < closes) {
        const auto answer = query.receive(
            std::chrono::ceil<std::chrono::milliseconds>(closes - std::chrono::steady_clock::now()));
        if (answer && answer->size() > header.size()) {
          answered.push_back(i);
          break;
        }
      }
      std::this_thread::sleep_until(closes);
    }
    std::this_thread::sleep_for(100ms);
  }
  RecordProperty("answered", static_cast<int>(answered.size()));
  std::cout << "answered " << answered.size() << " of " << kQueries << " queries\n";
  const std::string lines = log.so_far();
  EXPECT_GE(answered.size(), 5u) << lines << peer_->log();
  EXPECT_EQ(count_of(lines, "AWG circuit breaker: failure recorded"), 0u) << lines;
  EXPECT_EQ(count_of(lines, "stage='handshake_cancelled'"), 0u) << lines;
}

// A dead primary and five dead fallbacks (sockets that take datagrams and
// answer none) before wireguard-go as the sixth, the length of the WARP
// preset's list, and a client that sends to a new target every second. The
// first answer comes within 15 s; when the tunnel is reset while the
// failover runs (in its own task, its callers gone), within 20 s of the
// reset: the dial started again after the reset goes on past its callers,
// and the failover follows the primary's failure.
struct DeadFallbacksRun {
  const char* name;
  std::optional<std::chrono::milliseconds> reset_after;
  std::chrono::seconds within;  // of the start, or of the reset
};

class DeadFallbacksThroughWireguardGo : public Socks5UdpThroughWireguardGo,
                                        public ::testing::WithParamInterface<DeadFallbacksRun> {};

TEST_P(DeadFallbacksThroughWireguardGo, TheLiveOneAnswersInTime) {
  const DeadFallbacksRun run = GetParam();
  std::vector<awg::test::LoopbackUdp> dead;
  ASSERT_EQ(SetAwgConfig(dead_endpoints_profile(dead, zelpor::test::kWgListenPort).c_str()), 0);
  constexpr uint16_t kFirstPort = 7100;
  constexpr int kTargets = 40;
  std::vector<std::unique_ptr<zelpor::test::UdpEcho>> echoes;
  for (int i = 0; i < kTargets; ++i) {
    echoes.push_back(std::make_unique<zelpor::test::UdpEcho>(kEcho, static_cast<uint16_t>(kFirstPort + i)));
    ASSERT_TRUE(echoes.back()->bound());
  }
  test::StderrCapture log;
  test::Socks5UdpClient user(listen_address_, proxy_port_);
  ASSERT_TRUE(user.associated());
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> reset_at;
  std::optional<std::chrono::steady_clock::time_point> first_answer;
  for (int i = 0; i < kTargets && !first_answer; ++i) {
    ASSERT_TRUE(user.send(test::socks5_udp_header(kEcho, static_cast<uint16_t>(kFirstPort + i)), "new"));
    const auto next = started + std::chrono::seconds(i + 1);
    while (!first_answer && std::chrono::steady_clock::now() < next) {
      auto until = next;
      if (run.reset_after && !reset_at) until = std::min(until, started + *run.reset_after);
      if (user.receive(
              std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        first_answer = std::chrono::steady_clock::now();
      if (run.reset_after && !reset_at && std::chrono::steady_clock::now() >= started + *run.reset_after) {
        ResetAwgTunnel();
        reset_at = std::chrono::steady_clock::now();
      }
    }
  }
  for (const auto& socket : dead) ::close(socket.fd);
  ASSERT_TRUE(first_answer) << log.so_far();
  const auto from = reset_at.value_or(started);
  ASSERT_GT(*first_answer, from) << "answered before the reset";
  const double seconds = std::chrono::duration<double>(*first_answer - from).count();
  RecordProperty("first_answer_ms", static_cast<int>(seconds * 1000));
  std::cout << "first answer " << seconds << " s after the " << (reset_at ? "reset" : "start") << "\n";
  EXPECT_LT(seconds, static_cast<double>(run.within.count())) << log.so_far();
  EXPECT_EQ(count_of(log.so_far(), "AWG circuit breaker: failure recorded"), 0u) << log.so_far();
}

INSTANTIATE_TEST_SUITE_P(Runs, DeadFallbacksThroughWireguardGo,
                         ::testing::Values(DeadFallbacksRun{"NoReset", std::nullopt, 15s},
                                           DeadFallbacksRun{"ResetAt4500ms", 4500ms, 20s},
                                           DeadFallbacksRun{"ResetAt6500ms", 6500ms, 20s}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dead primary and dead fallbacks, a client that sends to a new target
// every second, and what ends the engine's work while the failover runs in
// its own task: StopProxy, or a network profile of a new generation. The
// dead endpoints receive nothing from the moment StopProxy has returned;
// after a new network, nothing once the failover's wait in progress has
// seen it (the association, whose route changed, starts no dial).
struct FailoverEnd {
  const char* name;
  bool at_return;  // nothing may arrive once the call has returned
};

class FailoverEndThroughWireguardGo : public Socks5UdpThroughWireguardGo,
                                      public ::testing::WithParamInterface<FailoverEnd> {};

TEST_P(FailoverEndThroughWireguardGo, NothingIsSentToTheFallbacksAfterwards) {
  const FailoverEnd row = GetParam();
  std::vector<awg::test::LoopbackUdp> dead;
  ASSERT_EQ(SetAwgConfig(dead_endpoints_profile(dead).c_str()), 0);
  // Every datagram queued on the dead sockets so far.
  const auto drain = [&] {
    std::size_t taken = 0;
    std::vector<uint8_t> buffer(2048);
    for (const auto& socket : dead) {
      while (::recv(socket.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) ++taken;
    }
    return taken;
  };
  test::StderrCapture log;
  test::Socks5UdpClient user(listen_address_, proxy_port_);
  ASSERT_TRUE(user.associated());
  std::size_t before = 0;
  for (int i = 0; i < 10 && log.so_far().find("stage='probe_candidate'") == std::string::npos; ++i) {
    ASSERT_TRUE(user.send(test::socks5_udp_header(kEcho, static_cast<uint16_t>(7100 + i)), "new"));
    std::this_thread::sleep_for(1s);
  }
  ASSERT_NE(log.so_far().find("stage='probe_candidate'"), std::string::npos) << log.so_far();
  if (row.at_return) {
    StopProxy();
  } else {
    SetNetworkGeneration(static_cast<int64_t>(zelpor::test::installed_network_generation() + 1));
    std::this_thread::sleep_for(300ms);
  }
  before = drain();
  std::this_thread::sleep_for(3s);
  const std::size_t after = drain();
  for (const auto& socket : dead) ::close(socket.fd);
  EXPECT_GT(before, 0u);
  EXPECT_EQ(after, 0u) << log.so_far();
}

INSTANTIATE_TEST_SUITE_P(Ends, FailoverEndThroughWireguardGo,
                         ::testing::Values(FailoverEnd{"StopProxy", true},
                                           FailoverEnd{"SetNetworkGeneration", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The network under the tunnel goes away for a moment (the peer's address
// leaves its interface, a port-less bridge here, as on a phone between
// networks): a datagram sent
// meanwhile cannot go out and is dropped, and the flow goes on from the
// same tunnel port once the network is back.
TEST_F(Socks5UdpThroughWireguardGo, ADatagramTheNetworkRefusesIsDroppedAndTheFlowGoesOn) {
  const std::string interface = "zdn" + std::to_string(::getpid() % 100000);
  const std::string address = "10.77.0.1";
  ASSERT_EQ(zelpor::test::run("ip link add " + interface + " type bridge"), 0);
  ASSERT_EQ(zelpor::test::run("ip link set " + interface + " up"), 0);
  ASSERT_EQ(zelpor::test::run("ip address add " + address + "/32 dev " + interface), 0);
  std::string profile = test::engine_profile(engine_keys_, peer_keys_.public_key);
  profile.replace(profile.find("127.0.0.1:"), 9, address);
  ASSERT_EQ(SetAwgConfig(profile.c_str()), 0);
  test::StderrCapture log;
  SizedAnswers peer;
  ASSERT_TRUE(peer.bound());
  test::Socks5UdpClient user(listen_address_, proxy_port_);
  ASSERT_TRUE(user.associated());
  const auto header = test::socks5_udp_header(kEcho, SizedAnswers::kPort);
  ASSERT_TRUE(user.send(header, "5"));
  ASSERT_TRUE(user.receive(10s)) << log.so_far() << peer_->log();

  ASSERT_EQ(zelpor::test::run("ip address del " + address + "/32 dev " + interface), 0);
  ASSERT_TRUE(user.send(header, "6"));
  const bool dropped = test::wait_until([&] {
    return log.so_far().find("[DEBUG] SOCKS5 UDP: dropped a datagram for 10.9.0.1:7778: ") !=
           std::string::npos;
  });
  ASSERT_EQ(zelpor::test::run("ip address add " + address + "/32 dev " + interface), 0);
  ASSERT_TRUE(dropped) << log.so_far();
  ASSERT_TRUE(user.send(header, "7"));
  const auto next = user.receive(10s);
  ASSERT_TRUE(next) << log.so_far();
  EXPECT_EQ(next->size(), header.size() + 7);
  EXPECT_EQ(log.so_far().find("AWG UDP: send_ip_packet error"), std::string::npos) << log.so_far();
  const auto ports = peer.source_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]) << "the flow moved to another port";
  (void)zelpor::test::run("ip link del " + interface);
}

class LargestIpv6DatagramsThroughWireguardGo : public Socks5UdpThroughWireguardGo {
 protected:
  void SetUp() override {
    ipv6_ = true;
    listen_address_ = "::1";
    Socks5UdpThroughWireguardGo::SetUp();
  }
};

// A client on the IPv6 loopback sends the largest datagrams its relay
// port takes to the IPv6 echo: each comes back whole (an IPv6 packet may
// be 40 + 65,535 bytes long).
TEST_F(LargestIpv6DatagramsThroughWireguardGo, ComeBackWhole) {
  test::Socks5UdpClient user(listen_address_, proxy_port_);
  ASSERT_TRUE(user.associated());
  const auto header = test::socks5_udp_header(test::kTunnelEcho6, kEchoPort);
  for (const std::size_t size : {std::size_t{65487}, std::size_t{65488}, std::size_t{65505}}) {
    std::vector<uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(user.send(header, payload)) << size;
    const auto answer = user.receive(10s);
    ASSERT_TRUE(answer) << size;
    std::vector<uint8_t> expected = header;
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_TRUE(*answer == expected) << size << ": " << answer->size() << " bytes back";
  }
}

class AddressFormsThroughWireguardGo : public Socks5UdpThroughWireguardGo {
 protected:
  void SetUp() override {
    ipv6_ = true;
    Socks5UdpThroughWireguardGo::SetUp();
  }
};

// An IPv4-mapped IPv6 target (ATYP 4) is reached over IPv4, and a name that
// is an IPv6 literal (ATYP 3) is read apart from its port; the answers
// carry each request's own address.
TEST_F(AddressFormsThroughWireguardGo, MappedAddressesAndLiteralNamesAreAnswered) {
  test::StderrCapture log;
  const std::string port = std::to_string(kEchoPort);
  auto python = client({"echo", "::ffff:10.9.0.1", port, "2", "100", "echo-name", test::kTunnelEcho6, port,
                        "2", "100", "hold"});
  ASSERT_TRUE(python->wait_stdout("holding\n", 20s)) << python->out() << python->err() << log.so_far();
  EXPECT_EQ(python->out(),
            "100 True ::ffff:10.9.0.1 7777\n100 True ::ffff:10.9.0.1 7777\n"
            "100 True fd00:9::1 7777\n100 True fd00:9::1 7777\nholding\n")
      << python->err();
  std::string lines = "\n";
  lines += log.so_far();
  EXPECT_EQ(count_of(lines, "\nSOCKS5 UDP: Uplink established for [::ffff:10.9.0.1]:7777\n"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "\nSOCKS5 UDP: Uplink established for fd00:9::1:7777\n"), 1u) << lines;
}

// Names that no host name is, sent as ATYP 3 to the echo's port: each is an
// invalid target (no lookup of a part of it), while the echo's own name is
// answered.
TEST_F(AddressFormsThroughWireguardGo, NamesNoHostNameIsAreInvalidTargets) {
  test::StderrCapture log;
  test::Socks5UdpClient user(listen_address_, proxy_port_);
  ASSERT_TRUE(user.associated());
  using namespace std::string_view_literals;
  const std::string_view bad_names[] = {"echo.udp.test\0evil"sv, "echo.udp.test evil"sv, "echo_udp.test"sv,
                                        "echo.udp.test/x"sv,
                                        "\xC3\xA9"
                                        "cho.udp.test"sv};
  for (const std::string_view name : bad_names) {
    ASSERT_TRUE(user.send(test::socks5_udp_name_header(name, kEchoPort), "bad"));
  }
  const auto good = test::socks5_udp_name_header("echo.udp.test", kEchoPort);
  ASSERT_TRUE(user.send(good, "good"));
  const auto answer = user.receive(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->begin() + static_cast<long>(good.size()), answer->end()), "good");
  EXPECT_FALSE(user.receive(1s)) << "a bad name was answered";
  EXPECT_TRUE(test::wait_until([&] {
    return count_of(log.so_far(), "': invalid target address: ") == std::size(bad_names);
  })) << log.so_far();
}

// The proxy on an address of a local interface in the test's namespace (a
// bridge without ports), so that its clients are not loopback: 10.77.0.1
// the proxy, 10.77.0.2 the client, 10.77.0.3 another host of the same
// network.
class NonLoopbackClientThroughWireguardGo : public Socks5UdpThroughWireguardGo {
 protected:
  void SetUp() override {
    if (in_namespace_) {
      const std::string bridge = "zsb" + std::to_string(::getpid() % 100000);
      zelpor::test::run("ip link add " + bridge + " type bridge 2>/dev/null");
      for (const char* address : {"10.77.0.1", "10.77.0.2", "10.77.0.3"}) {
        zelpor::test::run("ip address add " + std::string(address) + "/24 dev " + bridge + " 2>/dev/null");
      }
      ASSERT_EQ(zelpor::test::run("ip link set " + bridge + " up"), 0);
    }
    listen_address_ = "10.77.0.1";
    Socks5UdpThroughWireguardGo::SetUp();
  }

  // A socket of `type` bound to address:0, with a receive time-out.
  static int socket_at(const char* address, int type, int timeout_ms) {
    sockaddr_storage local;
    socklen_t len = 0;
    test::fill_address(address, 0, local, len);
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), len), 0) << address;
    return fd;
  }

  static std::vector<uint8_t> exchange(int fd, const std::vector<uint8_t>& request, size_t answer) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::vector<uint8_t> reply(answer);
    size_t got = 0;
    while (got < answer) {
      const ssize_t n = ::recv(fd, reply.data() + got, answer - got, 0);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    return reply;
  }
};

// The association of a client that is not on loopback accepts datagrams
// only from the client's own address: an intruder's first datagram is
// neither answered nor pinned, and the client's own come back.
TEST_F(NonLoopbackClientThroughWireguardGo, OnlyTheClientsAddressMaySend) {
  const int control = socket_at("10.77.0.2", SOCK_STREAM, 5000);
  sockaddr_storage proxy;
  socklen_t len = 0;
  test::fill_address(listen_address_, proxy_port_, proxy, len);
  ASSERT_EQ(::connect(control, reinterpret_cast<sockaddr*>(&proxy), len), 0);
  ASSERT_EQ(exchange(control, {5, 1, 0}, 2), (std::vector<uint8_t>{5, 0}));
  const auto reply = exchange(control, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, 10);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 8),
            (std::vector<uint8_t>{5, 0, 0, 1, 10, 77, 0, 1}));
  const uint16_t relay_port = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
  sockaddr_storage relay;
  test::fill_address(listen_address_, relay_port, relay, len);

  const std::vector<uint8_t> header = {0, 0, 0, 1, 10, 9, 0, 1, kEchoPort >> 8, kEchoPort & 0xFF};
  std::vector<uint8_t> datagram = header;
  datagram.insert(datagram.end(), {'m', 'i', 'n', 'e'});
  const auto send_from = [&](int fd) {
    return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), len);
  };
  std::vector<uint8_t> answer(2048);
  const int intruder = socket_at("10.77.0.3", SOCK_DGRAM, 3000);
  ASSERT_EQ(send_from(intruder), static_cast<ssize_t>(datagram.size()));
  EXPECT_EQ(::recv(intruder, answer.data(), answer.size(), 0), -1) << "the intruder was answered";

  const int own = socket_at("10.77.0.2", SOCK_DGRAM, 5000);
  ASSERT_EQ(send_from(own), static_cast<ssize_t>(datagram.size()));
  const ssize_t n = ::recv(own, answer.data(), answer.size(), 0);
  answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(answer, datagram);
  for (const int fd : {own, intruder, control}) ::close(fd);
}

}  // namespace
}  // namespace zelpor::socks5
