// The engine's SOCKS5 proxy with the WARP AmneziaWG route intent and a
// profile for a wireguard-go peer (its TUN holds 10.9.0.1 with a UDP echo
// there; with `ipv6_` also fd00:9::1 with another; with `peer_mtu_` the TUN
// has that MTU and with `engine_mtu_` the profile names one), all in a
// network namespace of the test process's own, entered
// once before the engine's runtime threads exist so that every socket the
// engine opens lives beside wireguard-go. Started and stopped through the
// embedding interface.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "engine/c_api.h"
#include "support/loopback.h"
#include "engine/session_api.h"
#include "socks5/udp_tunnel_peer.h"
#include "support/fresh_engine.h"

namespace zelpor::test {

inline constexpr const char* kTunnelEcho = "10.9.0.1";
inline constexpr const char* kTunnelEcho6 = "fd00:9::1";

class WireguardGoEngine : public FreshEngine {
 protected:
  static void SetUpTestSuite() {
    in_namespace_ = ::unshare(CLONE_NEWNET) == 0 && zelpor::test::run("ip link set lo up") == 0;
  }

  void SetUp() override {
    if (!in_namespace_) GTEST_SKIP() << "needs a network namespace of its own (root)";
    FreshEngine::SetUp();
    peer_keys_ = new_x25519_key_pair();
    engine_keys_ = new_x25519_key_pair();
    ASSERT_NO_FATAL_FAILURE(start_peer());
    const std::string profile =
        engine_profile(engine_keys_, peer_keys_.public_key, zelpor::test::kWgListenPort, ipv6_, engine_mtu_);
    ASSERT_EQ(SetAwgConfig(profile.c_str()), 0);
    proxy_port_ = test::free_port(listen_address_.c_str());
    ASSERT_EQ(StartSocks5Proxy(listen_address_.c_str(), proxy_port_, 1), 0);
    SetRouteIntent(4);
  }

  // wireguard-go on a fresh TUN device with the echoes; called again, a
  // new process with the same keys that knows nothing of the engine's
  // session (a peer that restarted).
  void start_peer() {
    echo_.reset();
    echo6_.reset();
    peer_.reset();
    static int count = 0;
    const std::string interface = "zsu" + std::to_string(::getpid() % 100000) + "x" + std::to_string(count++);
    peer_ = std::make_unique<zelpor::test::WireguardGo>(interface);
    const auto failed =
        zelpor::test::bring_up(*peer_, interface, peer_keys_.private_key, engine_keys_.public_key);
    ASSERT_FALSE(failed) << *failed;
    if (peer_mtu_ != 0) {
      ASSERT_EQ(zelpor::test::run("ip link set dev " + interface + " mtu " + std::to_string(peer_mtu_)), 0);
    }
    echo_ = std::make_unique<zelpor::test::UdpEcho>(kTunnelEcho);
    ASSERT_TRUE(echo_->bound());
    if (ipv6_) {
      ASSERT_EQ(zelpor::test::run("ip -6 address add " + std::string(kTunnelEcho6) + "/64 dev " + interface +
                                  " nodad"),
                0);
      ASSERT_EQ(
          zelpor::test::run("wg set " + interface + " peer " + awg::test::base64_of(engine_keys_.public_key) +
                            " allowed-ips 10.9.0.2/32,fd00:9::2/128"),
          0);
      echo6_ = std::make_unique<zelpor::test::UdpEcho>(kTunnelEcho6);
      ASSERT_TRUE(echo6_->bound());
    }
  }

  void TearDown() override {
    if (!in_namespace_) return;
    StopProxy();
    SetRouteIntent(0);
    ResetAwgTunnel();
  }

  static inline bool in_namespace_ = false;
  X25519KeyPair peer_keys_;
  X25519KeyPair engine_keys_;
  std::string listen_address_ = "127.0.0.1";
  bool ipv6_ = false;
  int peer_mtu_ = 0;
  int engine_mtu_ = 0;
  uint16_t proxy_port_ = 0;
  std::unique_ptr<zelpor::test::WireguardGo> peer_;
  std::unique_ptr<zelpor::test::UdpEcho> echo_;
  std::unique_ptr<zelpor::test::UdpEcho> echo6_;
};

}  // namespace zelpor::test
