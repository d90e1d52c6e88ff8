// The engine's tunnel against a real WireGuard peer: Debian's wireguard-go
// with a TUN device, in a network namespace of this test process's own.
// The profile goes in through the embedding interface as INI text (the
// neutral obfuscation: no junk, no prefixes, headers 1..4); the tunnel
// acquisition dials, and UDP datagrams go through the flow to an echo
// socket on the TUN's address and back: once, across timer-driven rekeys,
// through a relay that loses the peer's first handshake response, under a
// pre-shared key, and across a restart of the peer. Beside them, a WARP
// failover against a name server stand-in in the same namespace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "awg/io/acquire.h"
#include "awg/protocol/handshake.h"
#include "awg/ip_udp.h"
#include "core/random.h"
#include "awg/io/status.h"
#include "awg/test_bytes.h"
#include "awg/tunnel_support.h"
#include "awg/name_server.h"
#include "awg/profile/warp.h"
#include "support/wireguard_go.h"
#include "awg/primitives/x25519.h"
#include "engine/c_api.h"
#include "support/stderr_capture.h"

namespace zelpor::awg {
namespace {

using namespace std::chrono_literals;
using zelpor::test::StderrCapture;
using Lines = std::vector<std::string>;
using test::matching;
using test::run;
using zelpor::test::run;

constexpr uint16_t kListenPort = zelpor::test::kWgListenPort;
constexpr uint16_t kEchoPort = zelpor::test::kWgEchoPort;

constexpr const char* kNameServer = "127.0.0.153";

// One network namespace for the whole process, with only loopback up,
// entered before the engine's runtime threads exist: they inherit it, and
// every socket the engine opens lives beside wireguard-go; nothing can
// leave it. A mount namespace of the process's own shows the resolver a
// resolv.conf naming the test's name server on loopback.
bool enter_test_namespaces() {
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || run("ip link set lo up") != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string conf = "/tmp/zelpor-awg-resolv-" + std::to_string(::getpid());
    std::ofstream(conf) << "nameserver " << kNameServer << "\noptions timeout:1 attempts:1\n";
    const bool mounted = ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    std::remove(conf.c_str());  // the mount keeps the file's contents
    return mounted;
  }();
  return entered;
}

class WireguardGoPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { in_namespace_ = enter_test_namespaces(); }

  void SetUp() override {
    if (!in_namespace_) GTEST_SKIP() << "needs a network namespace of its own (root)";
    core::random_bytes(peer_private_);
    clamp_scalar(peer_private_);
    core::random_bytes(client_private_);
    clamp_scalar(client_private_);
    static int count = 0;
    interface_ = "zwg" + std::to_string(::getpid() % 100000) + "x" + std::to_string(count++);
    start_peer();
    core::set_verbose_logging(true);
    ResetAwgTunnel();
    reset_awg_status_counters();
  }

  void TearDown() override {
    ResetAwgTunnel();
    core::set_verbose_logging(false);
  }

  // wireguard-go with the fixture's keys, and the echo on its TUN address.
  void start_peer() {
    peer_ = std::make_unique<zelpor::test::WireguardGo>(interface_);
    const auto failed =
        zelpor::test::bring_up(*peer_, interface_, peer_private_, x25519_public_key(client_private_));
    ASSERT_FALSE(failed) << *failed;
    echo_ = std::make_unique<zelpor::test::UdpEcho>("10.9.0.1");
    ASSERT_TRUE(echo_->bound());
  }

  // The profile as a user writes it, with `extra` lines in its Peer section.
  std::string ini(const std::string& endpoint, const std::string& extra = "") const {
    return "[Interface]\nPrivateKey = " + test::base64_of(client_private_) +
           "\nAddress = 10.9.0.2/32\n\n[Peer]\nPublicKey = " +
           test::base64_of(x25519_public_key(peer_private_)) + "\nEndpoint = " + endpoint + "\n" + extra;
  }

  static std::string local_endpoint() { return "127.0.0.1:" + std::to_string(kListenPort); }

  // One datagram from the flow's port to the echo, and its answer.
  ::testing::AssertionResult echoes(AwgFlow& flow, const std::string& text) {
    const std::vector<uint8_t> payload(text.begin(), text.end());
    if (auto failed =
            test::send_packet(flow.session(), test::udp_packet(flow.local_port(), payload, kEchoPort))) {
      return ::testing::AssertionFailure() << "send: " << *failed;
    }
    const auto answer = test::next_packet(flow);
    if (!answer) return ::testing::AssertionFailure() << "no answer\n" << peer_->log();
    const auto udp = test::parse_ipv4_udp(*answer);
    if (!udp) return ::testing::AssertionFailure() << "not an IPv4/UDP packet";
    if (udp->payload != payload || udp->source_port != kEchoPort ||
        udp->destination_port != flow.local_port() || udp->source != test::Ipv4{10, 9, 0, 1}) {
      return ::testing::AssertionFailure() << "a different datagram came back";
    }
    return ::testing::AssertionSuccess();
  }

  // The engine's VPN status document.
  static nlohmann::json vpn_status() {
    char* text = GetVpnStatusJson();
    auto status = nlohmann::json::parse(text);
    FreeEngineString(text);
    return status;
  }

  static std::optional<AwgFlow> acquire(const std::string& target) {
    return test::run(awg_acquire_tunnel(target, {}));
  }

  static inline bool in_namespace_ = false;
  std::string interface_;
  std::array<uint8_t, 32> peer_private_{};
  std::array<uint8_t, 32> client_private_{};
  std::unique_ptr<zelpor::test::WireguardGo> peer_;
  std::unique_ptr<zelpor::test::UdpEcho> echo_;
};

TEST_F(WireguardGoPeer, TheAcquiredFlowEchoesThroughTheTunnel) {
  ASSERT_EQ(SetAwgConfig(ini(local_endpoint()).c_str()), 0);
  StderrCapture log;
  auto flow = acquire("10.9.0.1:7777");
  ASSERT_TRUE(flow) << log.text() << peer_->log();
  EXPECT_EQ(flow->local_port(), 40000);
  EXPECT_TRUE(echoes(*flow, "through the tunnel"));
  const auto status = vpn_status();
  EXPECT_EQ(status["awg_init_sent"], 1);
  EXPECT_EQ(status["awg_resp_received"], 1);
  EXPECT_GE(status["awg_bytes_received"].get<uint64_t>(), kResponseLen);
  EXPECT_EQ(status["awg_endpoint"], local_endpoint());
  EXPECT_EQ(status["circuit_breaker_failures"], 0);
  EXPECT_EQ(status["circuit_breaker_open"], false);
  const Lines established = matching(log.lines(), "stage='handshake_completed'");
  ASSERT_EQ(established.size(), 1u);
  EXPECT_TRUE(established[0].starts_with("[profile='Custom AWG (" + local_endpoint() +
                                         ")', stage='handshake_completed', endpoint='" + local_endpoint() +
                                         "'] AWG peer session established: local index 0x"))
      << established[0];
  EXPECT_TRUE(established[0].ends_with(" on " + local_endpoint())) << established[0];
}

TEST_F(WireguardGoPeer, EchoesKeepWorkingAcrossTimerDrivenRekeys) {
  ASSERT_EQ(SetAwgConfig(ini(local_endpoint(), "RekeyAfterTime = 3\n").c_str()), 0);
  StderrCapture log;
  auto flow = acquire("10.9.0.1:7777");
  ASSERT_TRUE(flow) << log.text() << peer_->log();
  ASSERT_TRUE(echoes(*flow, "before"));
  const AwgPeerState& state = *flow->session()->peer;
  for (int rotation = 1; rotation <= 3; ++rotation) {
    const uint32_t before = state.current()->local_index;
    ASSERT_TRUE(zelpor::test::wait_until([&] { return state.current()->local_index != before; }, 8s))
        << "rotation " << rotation << "\n"
        << peer_->log();
    EXPECT_TRUE(echoes(*flow, "after rotation " + std::to_string(rotation)));
  }
  const Lines lines = log.lines();
  EXPECT_GE(matching(lines, "[DEBUG] AWG session: rekey initiated (local_index: 0x").size(), 3u);
  EXPECT_GE(matching(lines, "AWG session: rekey complete. Rotated to local_index 0x").size(), 3u);
  EXPECT_GE(matching(lines, "AWG: handshake response processed; session keypair rotated").size(), 3u);
}

TEST_F(WireguardGoPeer, ALostFirstResponseIsRecoveredByTheNextFreshInitiation) {
  test::UdpRelay relay(kListenPort, /*drop_first_answer=*/true);
  ASSERT_EQ(SetAwgConfig(ini(relay.endpoint()).c_str()), 0);
  StderrCapture log;
  auto flow = acquire("10.9.0.1:7777");
  ASSERT_TRUE(flow) << log.text() << peer_->log();
  EXPECT_EQ(relay.dropped(), 1u);
  EXPECT_TRUE(echoes(*flow, "after a lost response"));
  const auto status = vpn_status();
  EXPECT_EQ(status["awg_init_sent"], 2);
  EXPECT_EQ(status["awg_resp_received"], 1);
  EXPECT_EQ(matching(log.lines(), "stage='retransmit_initiation'").size(), 1u);
}

// A distant peer whose answers come late: wireguard-go keeps only the
// handshake it took last, and the session starts on that one, so the first
// datagram after the acquisition comes back without a resend.
TEST_F(WireguardGoPeer, ASlowPeersFirstDatagramComesBackWithoutResending) {
  for (const int delay_ms : {300, 1400}) {
    SCOPED_TRACE(delay_ms);
    ResetAwgTunnel();
    test::UdpRelay relay(kListenPort, false, std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(SetAwgConfig(ini(relay.endpoint()).c_str()), 0);
    StderrCapture log;
    auto flow = acquire("10.9.0.1:7777");
    ASSERT_TRUE(flow) << log.text() << peer_->log();
    EXPECT_TRUE(echoes(*flow, "from afar")) << log.text();
  }
}

TEST_F(WireguardGoPeer, APresharedKeyOnBothSidesCarriesTheTunnel) {
  std::array<uint8_t, 32> psk{};
  core::random_bytes(psk);
  const std::string psk_path = "/tmp/" + interface_ + ".psk";
  {
    const mode_t old_mask = ::umask(077);
    std::ofstream(psk_path) << test::base64_of(psk) << "\n";
    ::umask(old_mask);
  }
  const bool set = peer_->configure("peer " + test::base64_of(x25519_public_key(client_private_)) +
                                    " preshared-key " + psk_path);
  std::remove(psk_path.c_str());
  ASSERT_TRUE(set) << peer_->log();
  ASSERT_EQ(SetAwgConfig(ini(local_endpoint(), "PresharedKey = " + test::base64_of(psk) + "\n").c_str()), 0);
  StderrCapture log;
  auto flow = acquire("10.9.0.1:7777");
  ASSERT_TRUE(flow) << log.text() << peer_->log();
  EXPECT_TRUE(echoes(*flow, "under a pre-shared key"));
}

// The peer restarts with the same keys and has forgotten the session:
// what the engine sends under the old keypair is dropped. A flow that keeps
// sending gets its answers again once the unanswered sends start a new
// handshake, 15 s after the first of them.
TEST_F(WireguardGoPeer, ARestartedPeerAnswersAgainWhileTheFlowKeepsSending) {
  ASSERT_EQ(SetAwgConfig(ini(local_endpoint()).c_str()), 0);
  auto flow = acquire("10.9.0.1:7777");
  ASSERT_TRUE(flow) << peer_->log();
  ASSERT_TRUE(echoes(*flow, "before the restart"));
  echo_.reset();
  peer_.reset();
  start_peer();
  StderrCapture log;
  const std::string text = "after the restart";
  ASSERT_TRUE(test::echoed_within(*flow, {text.begin(), text.end()}, kEchoPort, 30s))
      << log.text() << peer_->log();
  const Lines lines = log.lines();
  EXPECT_EQ(matching(lines, "[DEBUG] AWG session: nothing heard from the peer for ").size(), 1u);
  EXPECT_FALSE(matching(lines, "AWG session: rekey complete. Rotated to local_index 0x").empty());
}

// A WARP profile's failover against a name server that logs its queries:
// of the preset's fallbacks only WARP's client domain is a name, and only
// it is looked up. The address literals cannot be reached from the test's
// namespace (no route beyond loopback): their dials fail at once.
class WarpFailover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { in_namespace_ = enter_test_namespaces(); }
  void SetUp() override {
    if (!in_namespace_) GTEST_SKIP() << "needs network and mount namespaces of its own (root)";
    ResetAwgTunnel();
  }
  void TearDown() override { ResetAwgTunnel(); }
  static inline bool in_namespace_ = false;
};

TEST_F(WarpFailover, OnlyTheClientDomainIsLookedUp) {
  test::NxdomainNameServer dns(kNameServer);
  ASSERT_TRUE(dns.bound());
  std::array<uint8_t, 32> own_private{};
  core::random_bytes(own_private);
  clamp_scalar(own_private);
  StderrCapture log;
  ApplyAwgWarpPreset();
  SetAwgConfigParams(std::string(kWarpEndpoint).c_str(), test::base64_of(own_private).c_str(), "",
                     std::string(warp_peer_public_key).c_str(), "172.16.0.2", 0, 0, 0, 0, 0, 0, 0, 0, 0);
  char* status = GetAwgStatusLine();
  const std::string status_line = status;
  FreeEngineString(status);
  EXPECT_NE(status_line.find(" fallbacks=6 "), std::string::npos) << status_line;
  core::set_verbose_logging(true);
  EXPECT_FALSE(test::run(awg_acquire_tunnel("10.0.0.1:53", {})));
  core::set_verbose_logging(false);
  std::set<std::string> names;
  for (const auto& q : dns.queries()) names.insert(q.name);
  EXPECT_EQ(names, std::set<std::string>{"engage.cloudflareclient.com"});
  const Lines lines = log.lines();
  EXPECT_EQ(matching(lines, "stage='probe_candidate'").size(), WARP_FALLBACK_ENDPOINTS.size());
  EXPECT_EQ(matching(lines, "stage='all_fallbacks_exhausted'").size(), 1u);
}

}  // namespace
}  // namespace zelpor::awg
