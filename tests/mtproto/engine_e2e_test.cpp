// The built engine end to end: `zelpor-proxy-host start --mode mtproto`
// with a Worker named in tests/fixtures/hosts, played by relay.js on its
// own loopback address (ws on 80, wss on 443 with a test CA), and
// mtclient.js as the Telegram client checking every echo byte for byte.
#include <gtest/gtest.h>


#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mtproto/engine_process.h"
#include "relay/standins.h"

namespace zelpor::mtproto {
namespace {

using namespace std::chrono_literals;
using test::Engine;

constexpr const char* kRelayAddress = "127.0.0.71";
constexpr const char* kWorkerHost = "worker.e2e.test";
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

class EngineE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new test::RelayCertificates(test::RelayCertificates::make({kWorkerHost}));
    setenv("SSL_CERT_FILE", certs->ca.c_str(), 1);
    relay = new test::RelayStandIn(kRelayAddress, certs);
    engine = new Engine(ZELPOR_PROXY_HOST, {"--secret", std::string("dd") + kKey, "--worker", kWorkerHost});
  }
  static void TearDownTestSuite() {
    delete engine;
    delete relay;
    certs->remove();
    delete certs;
  }
  void SetUp() override {
    ASSERT_TRUE(engine->ready()) << engine->process().err();
    relay->control("{\"clear\":true,\"reject\":null}");
  }
  std::string client(const std::string& extra) {
    return test::run_mtclient(engine->port(), std::string("dd") + kKey, extra);
  }
  // Runs a python3 snippet with PORT set to the engine's port.
  std::string python(const std::string& code) {
    return test::run_command("PORT=" + std::to_string(engine->port()) + " python3 -c '" + code + "' 2>&1");
  }

  static inline test::RelayCertificates* certs = nullptr;
  static inline test::RelayStandIn* relay = nullptr;
  static inline Engine* engine = nullptr;
};


TEST_F(EngineE2eTest, EveryTransportCarriesOneByteToSixteenMebibytesBothWays) {
  for (const char* transport : {"abridged", "intermediate", "padded"}) {
    const auto out = client(std::string("--transport ") + transport + " --sizes 1,4,1000,65536,1048576,16777200");
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << transport << ": " << out;
  }
  const auto log = relay->log();
  EXPECT_NE(log.find("\"path\":\"/apiws\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"dc\":\"2\""), std::string::npos) << log;
}

TEST_F(EngineE2eTest, HundredParallelClientsAreRelayedIndependently) {
  const auto out = client("--transport intermediate --sizes 4,4096,262144 --parallel 100");
  EXPECT_NE(out.find("\"ok\":true,\"sessions\":100"), std::string::npos) << out;
}

TEST_F(EngineE2eTest, MediaDc203ReachesTheWorkerAsDc2Media) {
  const auto out = client("--transport intermediate --dc 203 --media 1 --sizes 4,100");
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  const auto log = relay->log();
  EXPECT_NE(log.find("\"dc\":\"2\",\"media\":\"1\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"dc\":\"203\""), std::string::npos) << log;
  EXPECT_TRUE(engine->process().wait_stderr(" DC203m connected via Worker WSS: worker.e2e.test", 5s))
      << engine->process().err();
}

TEST_F(EngineE2eTest, HttpGetGetsTheExact404) {
  const auto out = python(
      "import os,socket\n"
      "s=socket.create_connection((\"127.0.0.1\",int(os.environ[\"PORT\"])))\n"
      "s.sendall(b\"GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUser-Agent: probe\\r\\nAccept: */*\\r\\nX-Pad: aaaa\\r\\n\\r\\n\")\n"
      "got=b\"\"\n"
      "while True:\n"
      "  d=s.recv(256)\n"
      "  if not d: break\n"
      "  got+=d\n"
      "print(repr(got))\n");
  EXPECT_EQ(out, "b'HTTP/1.1 404 Not Found\\r\\nConnection: close\\r\\n\\r\\n'\n");
}

TEST_F(EngineE2eTest, SilentClientIsClosedAtTenSeconds) {
  const auto out = python(
      "import os,socket,time\n"
      "s=socket.create_connection((\"127.0.0.1\",int(os.environ[\"PORT\"])))\n"
      "t=time.monotonic()\n"
      "d=s.recv(1)\n"
      "print(len(d), round(time.monotonic()-t))\n");
  EXPECT_EQ(out, "0 10\n");
}

TEST_F(EngineE2eTest, WorkerRateLimitWarnsCountsAndCoolsDown) {
  // The Worker's name also takes the Cloudflare fallback addresses, which
  // fail at once in the isolated namespace: the 429 comes late so that it
  // is what the dial reports.
  // DC 4 has no standby tunnel yet, so the session dials the Worker itself.
  relay->control("{\"reject\":{\"match\":\"apiws\",\"status\":429,\"retryAfter\":30,\"delayMs\":1500}}");
  const auto first = client("--transport intermediate --dc 4 --sizes 4");
  EXPECT_NE(first.find("\"ok\":false"), std::string::npos) << first;
  EXPECT_TRUE(engine->process().wait_stderr(
      std::string("[WARN] MTProto Worker fail ") + kWorkerHost + ": http 429, Vorandel Anycast SDN is disabled in worker mode",
      5s))
      << engine->process().err();
  const auto second = client("--transport intermediate --dc 4 --sizes 4");
  EXPECT_NE(second.find("\"ok\":false"), std::string::npos) << second;
  EXPECT_TRUE(engine->process().wait_stderr(std::string("MTProto Worker ") + kWorkerHost + " is cooling down (", 5s))
      << engine->process().err();
  relay->control("{\"reject\":null}");
}

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A freshly started engine opens two standby tunnels for DC 2 and two for
// DC 2 media at once; a DC 2 client takes one of them; when the engine
// goes, every tunnel it opened is closed.
TEST_F(EngineE2eTest, StandbyTunnelsOpenAtStartServeADc2ClientAndCloseAtStop) {
  auto dc2_upgrades = [&](const char* media) {
    int n = 0;
    for (const auto& e : nlohmann::json::parse(relay->log()))
      if (e["query"].value("dc", "") == "2" && e["query"].value("media", "") == media && e["messages"] == 0) ++n;
    return n;
  };
  {
    Engine pooled(ZELPOR_PROXY_HOST, {"--secret", std::string("dd") + kKey, "--worker", kWorkerHost});
    ASSERT_TRUE(pooled.ready()) << pooled.process().err();
    EXPECT_TRUE(eventually([&] { return dc2_upgrades("0") == 2 && dc2_upgrades("1") == 2; })) << relay->log();
    const auto out = test::run_mtclient(pooled.port(), std::string("dd") + kKey,
                                        "--transport intermediate --dc 2 --sizes 1,1000,65536,1048576");
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    EXPECT_TRUE(pooled.process().wait_stderr(
        std::string(" DC2 acquired from WsPool Worker socket pool (0 ms): ") + kWorkerHost, 5s))
        << pooled.process().err();
    EXPECT_TRUE(pooled.process().wait_stderr(std::string(" DC2 connected via Worker WSS: ") + kWorkerHost, 5s))
        << pooled.process().err();
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : nlohmann::json::parse(relay->log()))
      if (!e.value("closed", false)) return false;
    return true;
  })) << relay->log();
}

// With --tls the uplinks go over wss to port 443 and the client speaks
// FakeTLS with an "ee" secret naming a host.
TEST(EngineE2eTls, FakeTlsClientIsRelayedOverWss) {
  const auto certs = test::RelayCertificates::make({"tls.e2e.test"});
  setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  {
    test::RelayStandIn relay("127.0.0.73", &certs);
    Engine engine(ZELPOR_PROXY_HOST, {"--secret", std::string("dd") + kKey, "--worker", "tls.e2e.test", "--tls"},
                  "edge.e2e.test");
    ASSERT_TRUE(engine.ready()) << engine.process().err();
    const auto out = test::run_mtclient(engine.port(), std::string("ee") + kKey + "6c6f63616c686f7374",
                                        "--transport padded --sizes 1,100,40000,1048576 --parallel 4");
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out << engine.process().err();
    const auto log = relay.log();
    EXPECT_NE(log.find("\"tls\":true"), std::string::npos) << log;
  }
  certs.remove();
}

}  // namespace
}  // namespace zelpor::mtproto
