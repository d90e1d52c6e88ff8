// TLS tunnels handed from one loop to another, in one process that
// ThreadSanitizer watches: the engine's own sessions (through its C
// interface) against relay.js on a loopback address of its own with a test
// CA (tls.loops.test of tests/fixtures/hosts, wss on 443). An MTProto
// session with the uplink over TLS takes standby tunnels parked on other
// loops (its init, its relay and its close then cross loops), and a SOCKS5
// session takes warm tunnels over wss the same way (its first message
// included). Many clients at once keep the handshakes concurrent as well.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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

constexpr const char* kRelayAddress = "127.0.0.80";
constexpr const char* kWorkerHost = "tls.loops.test";
constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr int kRounds = 3;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  return test::wait_until(done, limit, 50ms);
}

class TlsAcrossLoops : public test::FreshEngine {
 protected:
  // The engine's TLS contexts read the trust store once: the test CA must
  // be named before the first of them is built.
  static void SetUpTestSuite() {
    certs_ = new test::RelayCertificates(test::RelayCertificates::make({kWorkerHost}));
    ::setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    certs_->remove();
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    FreshEngine::SetUp();
    relay_ = std::make_unique<test::RelayStandIn>(kRelayAddress, certs_);
    SetTransportTls(1);
    SetWorkerHost(1, kWorkerHost);
  }
  void TearDown() override {
    StopProxy();
    relay_.reset();
  }
  // Every upgrade the relay saw came over TLS.
  void expect_only_tls_upgrades() const {
    for (const auto& e : json::parse(relay_->log())) EXPECT_TRUE(e.value("tls", false)) << e;
  }

  test::StderrCapture quiet_;
  std::unique_ptr<test::RelayStandIn> relay_;
  static inline test::RelayCertificates* certs_ = nullptr;
};

TEST_F(TlsAcrossLoops, MtprotoSessionsTakeStandbyTunnelsParkedOnOtherLoops) {
  const uint16_t port = free_port();
  ASSERT_EQ(StartProxy("127.0.0.1", port, "", kKey, 0), 0);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(eventually([] { return stats_document()["warm_ready"] == 4; })) << take(GetStatsJson());
    const auto out = test::run_mtclient(port, std::string("dd") + kKey,
                                        "--transport intermediate --dc 2 --sizes 4,1024,65536 --parallel 12");
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  }
  EXPECT_GT(stats_document()["pool_hits"].get<int>(), 0) << take(GetStatsJson());
  expect_only_tls_upgrades();
}

TEST_F(TlsAcrossLoops, Socks5SessionsTakeWarmTunnelsParkedOnOtherLoops) {
  const uint16_t port = free_port();
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", port, 0), 0);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(eventually([] { return warm_pool_document()["ready_total"] == 12; }))
        << take(GetSocks5WarmPoolJson());
    const std::string out =
        test::run_command(std::string("node ") + ZELPOR_SOCKS5_CLIENT + " --port " + std::to_string(port) +
                          " --dc 2 --sizes 4,1024,65536 --parallel 12 2>&1");
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  }
  EXPECT_GT(stats_document()["socks5_fastpath_hits"].get<int>(), 0) << take(GetStatsJson());
  expect_only_tls_upgrades();
}

}  // namespace
}  // namespace zelpor::test
