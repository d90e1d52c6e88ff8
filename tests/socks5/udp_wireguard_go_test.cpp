// SOCKS5 UDP through the engine's AmneziaWG tunnel, end to end: the engine
// as the shared library, driven through its C interface only (a SOCKS5
// session, an INI profile, the WARP AmneziaWG route intent); Debian's
// wireguard-go with a TUN device and a UDP echo on the TUN's address, in a
// network namespace of this test process's own; and Debian's python3-socks
// as the SOCKS5 UDP client.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/c_api.h"
#include "engine/child_process.h"
#include "engine/engine_text.h"
#include "engine/loopback.h"
#include "socks5/wireguard_go_engine.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"

namespace zelpor::socks5 {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using zelpor::testing::ChildProcess;
using zelpor::testing::take;

constexpr const char* kEcho = test::kTunnelEcho;
constexpr uint16_t kEchoPort = awg::test::kWgEchoPort;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Socks5UdpThroughWireguardGo : public test::WireguardGoEngine {
 protected:
  std::unique_ptr<ChildProcess> client(std::vector<std::string> commands) {
    std::vector<std::string> argv = {"/usr/bin/python3", ZELPOR_UDP_CLIENT, std::to_string(proxy_port_)};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return std::make_unique<ChildProcess>(argv);
  }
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

// A target whose flow hears nothing from the tunnel for 120 s ends; the
// next datagram to it opens a new session (a second uplink), which echoes.
TEST_F(Socks5UdpThroughWireguardGo, TwoMinutesOfTunnelSilenceEndTheTargetSession) {
  test::StderrCapture log;
  const std::string port = std::to_string(kEchoPort);
  auto python = client({"echo", kEcho, port, "1", "64", "sleep", "122", "echo", kEcho, port, "1", "64", "hold"});
  ASSERT_TRUE(python->wait_stdout("holding\n", 150s)) << python->out() << python->err() << log.so_far();
  EXPECT_EQ(python->out(), "64 True 10.9.0.1 7777\n64 True 10.9.0.1 7777\nholding\n");
  std::string lines = "\n";
  lines += log.so_far();
  EXPECT_EQ(count_of(lines, "\nSOCKS5 UDP: Uplink established for 10.9.0.1:7777\n"), 2u) << lines;
}

}  // namespace
}  // namespace zelpor::socks5
