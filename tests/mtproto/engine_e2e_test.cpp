// The built engine end to end: `zelpor-proxy-host start --mode mtproto`
// on both uplink routes, each against relay.js on its own loopback address
// and mtclient.js as the Telegram client checking every echo byte for byte:
// - the Worker route (`--worker`, a name in tests/fixtures/hosts; ws on 80,
//   wss on 443 with a test CA);
// - the CDN route without `--worker`: the proxy domains come from a fresh
//   domain cache file naming loopback test domains (kws2. and kws4.eNN.cdn.test in
//   tests/fixtures/hosts), raced by the engine (ws on 80).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mtproto/engine_process.h"
#include "relay/standins.h"
#include "support/private_network.h"
#include "support/wait_until.h"

namespace zelpor::mtproto {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Engine;

constexpr const char* kRelayAddress = "127.0.0.71";
constexpr const char* kWorkerHost = "worker.e2e.test";
constexpr const char* kCdnRelayAddress = "127.0.0.92";
constexpr const char* kStandbyRelayAddress = "127.0.0.78";
constexpr const char* kStandbyWorkerHost = "standby.e2e.test";
constexpr int kCdnTestDomains = 40;
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// The cache file's text: e01.cdn.test .. e40.cdn.test, one a line: more
// domains than a race takes, so the balancer's order decides which are
// raced.
std::string cdn_domain_cache() {
  std::string text;
  for (int i = 1; i <= kCdnTestDomains; ++i) {
    if (!text.empty()) text += "\n";
    text += (i < 10 ? "e0" : "e") + std::to_string(i) + ".cdn.test";
  }
  return text;
}

// One mtclient.js run against the engine while a thread keeps reading the
// engine's standard error, so that a verbose engine never blocks on a full
// pipe while the client waits for it.
std::string pumped_mtclient(Engine& engine, const std::string& extra) {
  std::atomic<bool> done{false};
  std::thread pump([&] {
    while (!done) engine.process().drain_for(50ms);
  });
  auto out = test::run_mtclient(engine.port(), std::string("dd") + kKey, extra);
  done = true;
  pump.join();
  return out;
}

class EngineE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new test::RelayCertificates(test::RelayCertificates::make({kWorkerHost}));
    setenv("SSL_CERT_FILE", certs->ca.c_str(), 1);
    relay = new test::RelayStandIn(kRelayAddress, certs);
    engine = new Engine(ZELPOR_PROXY_HOST, {"--secret", std::string("dd") + kKey, "--worker", kWorkerHost});
    cdn_relay = new test::RelayStandIn(kCdnRelayAddress);
    cdn_engine = new Engine(ZELPOR_PROXY_HOST, {"--secret", std::string("dd") + kKey}, cdn_domain_cache());
  }
  static void TearDownTestSuite() {
    delete cdn_engine;
    delete cdn_relay;
    delete engine;
    delete relay;
    certs->remove();
    delete certs;
    cdn_engine = engine = nullptr;
    cdn_relay = relay = nullptr;
    certs = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(engine->ready()) << engine->process().err();
    ASSERT_TRUE(cdn_engine->ready()) << cdn_engine->process().err();
    relay->control("{\"reject\":null}");
    cdn_relay->control("{\"reject\":null}");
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
  static inline test::RelayStandIn* cdn_relay = nullptr;
  static inline Engine* cdn_engine = nullptr;
};

// The same client traffic over either route.
enum class Route { Worker, Cdn };

class EngineRouteTest : public EngineE2eTest, public ::testing::WithParamInterface<Route> {
 protected:
  bool cdn() const { return GetParam() == Route::Cdn; }
  Engine& route_engine() const { return cdn() ? *cdn_engine : *engine; }
  test::RelayStandIn& route_relay() const { return cdn() ? *cdn_relay : *relay; }
  std::string route_client(const std::string& extra) { return pumped_mtclient(route_engine(), extra); }
  json route_log() const {
    const std::string text = route_relay().log();
    return json::parse(text.empty() ? "[]" : text);
  }
  // The upgrades that carried data.
  std::vector<json> used_entries() const {
    std::vector<json> used;
    for (const auto& e : route_log())
      if (e.value("messages", 0) > 0) used.push_back(e);
    return used;
  }
};

bool is_test_cdn_host(const std::string& host) {
  return host.rfind("kws2.e", 0) == 0 && host.size() > 9 && host.substr(host.size() - 9) == ".cdn.test";
}

TEST_P(EngineRouteTest, EveryTransportCarriesOneByteToSixteenMebibytesBothWays) {
  for (const char* transport : {"abridged", "intermediate", "padded"}) {
    const auto out =
        route_client(std::string("--transport ") + transport + " --sizes 1,4,1000,65536,1048576,16777200");
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << transport << ": " << out;
  }
  // Every tunnel that carried data, whenever it was opened.
  const auto used = used_entries();
  ASSERT_FALSE(used.empty()) << route_log().dump();
  for (const auto& e : used) {
    EXPECT_EQ(e["path"], "/apiws");
    if (cdn()) {
      EXPECT_TRUE(is_test_cdn_host(e["host"])) << e.dump();
      EXPECT_TRUE(e["query"].empty()) << e.dump();
    } else {
      EXPECT_EQ(e["query"]["dc"], "2") << e.dump();
    }
  }
}

TEST_P(EngineRouteTest, HundredParallelClientsAreRelayedIndependently) {
  const auto out = route_client("--transport intermediate --sizes 4,4096,262144 --parallel 100");
  EXPECT_NE(out.find("\"ok\":true,\"sessions\":100"), std::string::npos) << out;
}

TEST_P(EngineRouteTest, MediaDc203ReachesTheRelayAsDc2Media) {
  const auto out = route_client("--transport intermediate --dc 203 --media 1 --sizes 4,100");
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  // The only media session of the suite: its tunnel is the one whose init
  // names DC 2 media.
  json media;
  for (const auto& e : used_entries())
    if (e["init"].is_object() && e["init"]["media"] == true) media = e;
  ASSERT_TRUE(media.is_object()) << route_log().dump();
  const json& e = media;
  EXPECT_EQ(e["init"]["dc"], 2) << e.dump();
  EXPECT_EQ(route_log().dump().find("\"dc\":\"203\""), std::string::npos);
  if (cdn()) {
    const std::string host = e["host"];
    EXPECT_TRUE(is_test_cdn_host(host)) << host;
    EXPECT_TRUE(route_engine().process().wait_stderr(" DC203m connected via CDN: " + host, 5s))
        << route_engine().process().err();
  } else {
    EXPECT_EQ(e["query"]["dc"], "2");
    EXPECT_EQ(e["query"]["media"], "1");
    EXPECT_TRUE(route_engine().process().wait_stderr(" DC203m connected via Worker WSS: worker.e2e.test", 5s))
        << route_engine().process().err();
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, EngineRouteTest, ::testing::Values(Route::Worker, Route::Cdn),
                         [](const ::testing::TestParamInfo<Route>& info) {
                           return std::string(info.param == Route::Cdn ? "Cdn" : "Worker");
                         });

TEST_F(EngineE2eTest, CdnRaceLinesNameTheMtprotoScope) {
  // DC 4 has no standby tunnels before its first client, so this client races.
  const auto out = pumped_mtclient(*cdn_engine, "--transport abridged --dc 4 --sizes 4");
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  auto& process = cdn_engine->process();
  EXPECT_TRUE(process.wait_stderr("[mtproto] endpoint selected: kws4.e", 5s)) << process.err();
  EXPECT_TRUE(process.wait_stderr("[DEBUG] [mtproto] Happy Eyeballs Race: ", 5s)) << process.err();
  EXPECT_TRUE(process.wait_stderr("[DEBUG] [mtproto] race ok kws4.e", 5s)) << process.err();
  // Every race line of the session names its scope first.
  for (const char* word : {"race ok ", "race fail ", "endpoint selected: ", "Happy Eyeballs Race: "}) {
    const std::string& err = process.err();
    for (size_t at = err.find(word); at != std::string::npos; at = err.find(word, at + 1)) {
      const size_t line = err.rfind('\n', at) + 1;
      const std::string head = err.substr(line, at - line);
      EXPECT_TRUE(head == "[mtproto] " || head == "[DEBUG] [mtproto] " || head == "[WARN] [mtproto] " ||
                  head == "[ERROR] [mtproto] ")
          << head << word;
    }
  }
}

TEST_F(EngineE2eTest, HttpGetGetsTheExact404) {
  const auto out = python(
      "import os,socket\n"
      "s=socket.create_connection((\"127.0.0.1\",int(os.environ[\"PORT\"])))\n"
      "s.sendall(b\"GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUser-Agent: probe\\r\\nAccept: */*\\r\\nX-Pad: "
      "aaaa\\r\\n\\r\\n\")\n"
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
  EXPECT_TRUE(engine->process().wait_stderr(std::string("[WARN] MTProto Worker fail ") + kWorkerHost +
                                                ": http 429, Vorandel Anycast SDN is disabled in worker mode",
                                            5s))
      << engine->process().err();
  const auto second = client("--transport intermediate --dc 4 --sizes 4");
  EXPECT_NE(second.find("\"ok\":false"), std::string::npos) << second;
  EXPECT_TRUE(
      engine->process().wait_stderr(std::string("MTProto Worker ") + kWorkerHost + " is cooling down (", 5s))
      << engine->process().err();
  relay->control("{\"reject\":null}");
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  return test::wait_until(done, limit, 50ms);
}

// A freshly started engine opens two standby tunnels for DC 2 and two for
// DC 2 media at once; a DC 2 client takes one of them; when the engine
// goes, every tunnel it opened is closed.
TEST_F(EngineE2eTest, StandbyTunnelsOpenAtStartServeADc2ClientAndCloseAtStop) {
  // A stand-in of its own, so that only this engine's tunnels are counted.
  test::RelayStandIn own_relay(kStandbyRelayAddress);
  auto dc2_upgrades = [&](const char* media) {
    int n = 0;
    for (const auto& e : nlohmann::json::parse(own_relay.log()))
      if (e["query"].value("dc", "") == "2" && e["query"].value("media", "") == media && e["messages"] == 0)
        ++n;
    return n;
  };
  {
    Engine pooled(ZELPOR_PROXY_HOST, {"--secret", std::string("dd") + kKey, "--worker", kStandbyWorkerHost});
    ASSERT_TRUE(pooled.ready()) << pooled.process().err();
    EXPECT_TRUE(eventually([&] { return dc2_upgrades("0") == 2 && dc2_upgrades("1") == 2; }))
        << own_relay.log();
    const auto out = test::run_mtclient(pooled.port(), std::string("dd") + kKey,
                                        "--transport intermediate --dc 2 --sizes 1,1000,65536,1048576");
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    EXPECT_TRUE(pooled.process().wait_stderr(
        std::string(" DC2 acquired from WsPool Worker socket pool (0 ms): ") + kStandbyWorkerHost, 5s))
        << pooled.process().err();
    EXPECT_TRUE(
        pooled.process().wait_stderr(std::string(" DC2 connected via Worker WSS: ") + kStandbyWorkerHost, 5s))
        << pooled.process().err();
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : nlohmann::json::parse(own_relay.log()))
      if (!e.value("closed", false)) return false;
    return true;
  })) << own_relay.log();
}

// With --tls the uplinks go over wss to port 443 and the client speaks
// FakeTLS with an "ee" secret naming a host.
TEST(EngineE2eTls, FakeTlsClientIsRelayedOverWss) {
  const auto certs = test::RelayCertificates::make({"tls.e2e.test"});
  setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  {
    test::RelayStandIn relay("127.0.0.73", &certs);
    Engine engine(ZELPOR_PROXY_HOST,
                  {"--secret", std::string("dd") + kKey, "--worker", "tls.e2e.test", "--tls"},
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

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread or child starts: the stand-ins, the engines and the
  // clients of this process listen and connect on loopback addresses of
  // its own, so CTest runs these tests beside each other.
  if (!GTEST_FLAG_GET(list_tests) && !zelpor::test::enter_private_network_namespace()) {
    std::fprintf(stderr, "these tests need a network namespace of their own (run as root)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
