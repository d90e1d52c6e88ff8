// SOCKS5 UDP through the engine's AmneziaWG tunnel, end to end: the engine
// as the shared library, driven through its C interface only (a SOCKS5
// session, an INI profile, the WARP AmneziaWG route intent); Debian's
// wireguard-go with a TUN device and a UDP echo on the TUN's address, in a
// network namespace of this test process's own; and Debian's python3-socks
// as the SOCKS5 UDP client.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "awg/wireguard_go.h"
#include "engine/c_api.h"
#include "engine/child_process.h"
#include "engine/engine_text.h"
#include "engine/loopback.h"
#include "engine/session_api.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"

namespace zelpor::socks5 {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using zelpor::testing::ChildProcess;
using zelpor::testing::take;

constexpr const char* kEcho = "10.9.0.1";
constexpr uint16_t kEchoPort = awg::test::WG_ECHO_PORT;

struct KeyPair {
  std::array<uint8_t, 32> private_key{};
  std::array<uint8_t, 32> public_key{};
};

// An X25519 key pair from OpenSSL.
KeyPair new_key_pair() {
  KeyPair k;
  RAND_bytes(k.private_key.data(), static_cast<int>(k.private_key.size()));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.private_key.data(), k.private_key.size());
  size_t len = k.public_key.size();
  EVP_PKEY_get_raw_public_key(key, k.public_key.data(), &len);
  EVP_PKEY_free(key);
  return k;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Socks5UdpThroughWireguardGo : public ::testing::Test {
 protected:
  // One namespace for the whole process, entered before the engine's
  // runtime threads exist, so that every socket the engine opens lives
  // beside wireguard-go.
  static void SetUpTestSuite() {
    in_namespace_ = ::unshare(CLONE_NEWNET) == 0 && awg::test::run("ip link set lo up") == 0;
  }

  void SetUp() override {
    if (!in_namespace_) GTEST_SKIP() << "needs a network namespace of its own (root)";
    const KeyPair peer_keys = new_key_pair();
    client_keys_ = new_key_pair();
    static int count = 0;
    const std::string interface = "zsu" + std::to_string(::getpid() % 100000) + "x" + std::to_string(count++);
    peer_ = std::make_unique<awg::test::WireguardGo>(interface);
    const auto failed = awg::test::bring_up(*peer_, interface, peer_keys.private_key, client_keys_.public_key);
    ASSERT_FALSE(failed) << *failed;
    echo_ = std::make_unique<awg::test::UdpEcho>(kEcho);
    ASSERT_TRUE(echo_->bound());

    const std::string ini = "[Interface]\nPrivateKey = " + awg::test::base64_of(client_keys_.private_key) +
                            "\nAddress = 10.9.0.2/32\n\n[Peer]\nPublicKey = " +
                            awg::test::base64_of(peer_keys.public_key) + "\nEndpoint = 127.0.0.1:" +
                            std::to_string(awg::test::WG_LISTEN_PORT) + "\n";
    ASSERT_EQ(SetAwgConfig(ini.c_str()), 0);
    testing::BoundSocket probe("127.0.0.1", 0, false);
    proxy_port_ = probe.port();
    probe.release();
    ASSERT_EQ(StartSocks5Proxy("127.0.0.1", proxy_port_, 1), 0);
    SetRouteIntent(4);
  }

  void TearDown() override {
    if (!in_namespace_) return;
    StopProxy();
    SetRouteIntent(0);
    ResetAwgTunnel();
  }

  std::unique_ptr<ChildProcess> client(std::vector<std::string> commands) {
    std::vector<std::string> argv = {"/usr/bin/python3", ZELPOR_UDP_CLIENT, std::to_string(proxy_port_)};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return std::make_unique<ChildProcess>(argv);
  }

  static inline bool in_namespace_ = false;
  KeyPair client_keys_;
  uint16_t proxy_port_ = 0;
  std::unique_ptr<awg::test::WireguardGo> peer_;
  std::unique_ptr<awg::test::UdpEcho> echo_;
};

TEST_F(Socks5UdpThroughWireguardGo, DatagramsComeBackWithTheTargetsHeader) {
  test::StderrCapture log;
  const json stats_before = json::parse(take(GetStatsJson()));
  auto python = client({"echo", kEcho, std::to_string(kEchoPort), "3", "1", "echo", kEcho, std::to_string(kEchoPort),
                        "3", "1200", "send", "fd00::7", "7777", "hold"});
  ASSERT_TRUE(python->wait_stdout("holding\n", 20s)) << python->out() << python->err() << log.so_far()
                                                          << peer_->log();
  const std::string expected = "1 True 10.9.0.1 7777\n1 True 10.9.0.1 7777\n1 True 10.9.0.1 7777\n"
                               "1200 True 10.9.0.1 7777\n1200 True 10.9.0.1 7777\n1200 True 10.9.0.1 7777\n"
                               "holding\n";
  EXPECT_EQ(python->out(), expected) << python->err();

  const std::string v6_warning = "[WARN] AWG UDP: target '[fd00::7]:7777' is IPv6 but no client IPv6 configured; aborting";
  EXPECT_TRUE(test::wait_until([&] { return log.so_far().find(v6_warning) != std::string::npos; })) << log.so_far();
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
  ASSERT_TRUE(std::regex_search(lines, bound, std::regex("ASSOCIATE established: bound 127\\.0\\.0\\.1:(\\d+) ")));
  const uint16_t relay_port = static_cast<uint16_t>(std::stoi(bound[1]));
  python.reset();
  EXPECT_TRUE(test::wait_until([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage address;
    socklen_t len = 0;
    testing::fill_address("127.0.0.1", relay_port, address, len);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), len) == 0;
    ::close(fd);
    return free;
  }));
}

}  // namespace
}  // namespace zelpor::socks5
