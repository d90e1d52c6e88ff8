// What a session leaves open at the relay when the engine is restarted in
// place, driven through the shared library's C interface as an embedder
// does, against relay.js on a loopback address of its own (the Worker
// restart.e2e.test of tests/fixtures/hosts): every tunnel the relay still
// holds open belongs to the session that runs now. Parked SOCKS5 warm
// sockets are watched like the MTProto standby ones: one the relay closes
// leaves its pool at once and is never handed to a client.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/c_api.h"
#include "engine/engine_text.h"
#include "support/loopback.h"
#include "engine/session_documents.h"
#include "engine/session_api.h"
#include "relay/standins.h"
#include "support/fresh_engine.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"

namespace zelpor::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kRelayAddress = "127.0.0.79";
constexpr const char* kWorkerHost = "restart.e2e.test";
constexpr const char* kKey = "00112233445566778899aabbccddeeff";
// An MTProto session keeps two standby tunnels for DC 2 and two for DC 2
// media; a SOCKS5 session's warm pools hold 3 + 4 + 4 + 1.
constexpr int kMtprotoStandby = 4;
constexpr int kSocks5Warm = 12;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return test::wait_until(done, limit, 20ms);
}

class RestartInPlace : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    relay_ = std::make_unique<test::RelayStandIn>(kRelayAddress);
    SetWorkerHost(1, kWorkerHost);
  }
  void TearDown() override {
    StopProxy();
    relay_.reset();
  }
  json log() const {
    const std::string text = relay_->log();
    return json::parse(text.empty() ? "[]" : text);
  }
  // Upgrades the relay answered whose tunnel it still holds open.
  int open_tunnels() const {
    int open = 0;
    for (const auto& e : log())
      if (!e.value("closed", false) && !e.contains("rejected")) ++open;
    return open;
  }
  int upgrades() const { return static_cast<int>(log().size()); }
  uint16_t start_mtproto() {
    const uint16_t port = free_port();
    EXPECT_EQ(StartProxy("127.0.0.1", port, "", kKey, 0), 0);
    return port;
  }
  uint16_t start_socks5() {
    const uint16_t port = free_port();
    EXPECT_EQ(StartSocks5Proxy("127.0.0.1", port, 0), 0);
    return port;
  }

  test::StderrCapture quiet_;
  std::unique_ptr<test::RelayStandIn> relay_;
};

// Each start in place parks the new session's standby tunnels; those of
// the session it replaced are closed, and so are the last ones when a
// SOCKS5 start replaces the MTProto session: the relay then holds only the
// SOCKS5 warm sockets.
TEST_F(RestartInPlace, OnlyTheCurrentSessionsTunnelsStayOpen) {
  constexpr int kRestarts = 6;
  for (int i = 1; i <= kRestarts; ++i) {
    start_mtproto();
    ASSERT_TRUE(eventually([&] {
      return stats_document()["warm_ready"] == kMtprotoStandby && upgrades() == i * kMtprotoStandby;
    })) << "start "
        << i << ": " << take(GetStatsJson()) << relay_->log();
  }
  EXPECT_TRUE(eventually([&] { return open_tunnels() == kMtprotoStandby; })) << relay_->log();

  start_socks5();
  EXPECT_TRUE(eventually([&] {
    return warm_pool_document()["ready_total"] == kSocks5Warm && open_tunnels() == kSocks5Warm;
  })) << take(GetSocks5WarmPoolJson())
      << relay_->log();
  EXPECT_EQ(upgrades(), kRestarts * kMtprotoStandby + kSocks5Warm);
}

// A refresh and a network reset of an MTProto session tend its own standby
// pools only: no SOCKS5 warm pool fills, whatever the Worker setting.
TEST_F(RestartInPlace, MtprotoSessionOpensNoSocks5WarmPools) {
  start_mtproto();
  ASSERT_TRUE(eventually([] { return stats_document()["warm_ready"] == kMtprotoStandby; }))
      << take(GetStatsJson());
  RefreshActiveSession();
  ResetNetworkSocketsExternal();
  // The reset closes the standby tunnels and parks new ones.
  ASSERT_TRUE(eventually([&] {
    return upgrades() == 2 * kMtprotoStandby && open_tunnels() == kMtprotoStandby;
  })) << relay_->log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(upgrades(), 2 * kMtprotoStandby) << relay_->log();
  const json warm = warm_pool_document();
  EXPECT_EQ(warm["ready_total"], 0) << warm;
  EXPECT_EQ(warm["in_flight_total"], 0) << warm;
}

// Warm sockets the relay closes while they are parked leave their pools at
// once (long before maintenance would look), the engine lets go of them
// (the relay sees them closed), and a client that comes next is carried
// on a tunnel that works.
TEST_F(RestartInPlace, ParkedWarmSocketsTheRelayClosesAreDroppedAndNeverHandedOut) {
  const uint16_t port = start_socks5();
  ASSERT_TRUE(eventually([] { return warm_pool_document()["ready_total"] == kSocks5Warm; }))
      << take(GetSocks5WarmPoolJson());
  relay_->control(R"({"toOpen":"close"})");
  EXPECT_TRUE(eventually([&] { return warm_pool_document()["ready_total"] == 0 && open_tunnels() == 0; }, 5s))
      << take(GetSocks5WarmPoolJson()) << relay_->log();

  const std::string out = test::run_command(std::string("node ") + ZELPOR_SOCKS5_CLIENT + " --port " +
                                            std::to_string(port) + " --dc 2 --sizes 4,1024 2>&1");
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out << relay_->log();
}

}  // namespace
}  // namespace zelpor::test
