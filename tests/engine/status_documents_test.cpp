// The status documents through the shared library, while sessions run
// against loopback peers: relay.js as the Worker of an MTProto session
// (the statistics and runtime documents, with counters that move when a
// client's packets are relayed), and `openssl s_server` as a TLS Worker
// whose standby dials fill the TLS handshake statistics: full handshakes,
// resumed ones, and failures against a certificate of an unknown CA.
// The names come from tests/fixtures/hosts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/c_api.h"
#include "engine/engine_text.h"
#include "support/loopback.h"
#include "engine/session_api.h"
#include "support/stderr_capture.h"
#include "relay/standins.h"
#include "support/fresh_engine.h"
#include "support/wait_until.h"
#include "ws/dial_support.h"

namespace zelpor::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kRelayAddress = "127.0.0.85";
constexpr const char* kWorkerHost = "worker.status.test";
constexpr const char* kTlsAddress = "127.0.0.86:443";
constexpr const char* kTlsHost = "tls.status.test";
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

json stats() { return json::parse(take(GetStatsJson())); }
json tls_stats() { return json::parse(take(GetTlsObservabilityJson())); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return test::wait_until(done, limit, 20ms);
}

// Handshake durations vary from run to run: each duration value becomes
// <ms> when it is an integer and <ms.f> when it is written as a floating
// number, so that the rest of the text, types included, can be compared.
std::string without_durations(const std::string& text) {
  static const std::regex whole(R"re("((?:total|min|max|last)_duration_ms)":\d+)re");
  static const std::regex floating(R"re("avg_duration_ms":\d+\.\d+)re");
  return std::regex_replace(std::regex_replace(text, whole, R"("$1":<ms>)"), floating,
                            R"("avg_duration_ms":<ms.f>)");
}

// The engine statistics with the values a test sets; the others as on a
// fresh engine.
std::string stats_text(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> doc = {
      {"active_conns", "0"},
      {"balancer_active_domain", "null"},
      {"balancer_failure_count", "0"},
      {"balancer_healthy_domains", "0"},
      {"balancer_median_rtt_ms", "null"},
      {"balancer_min_rtt_ms", "null"},
      {"balancer_total_domains", "0"},
      {"balancer_useful_success_count", "0"},
      {"connections_awg", "0"},
      {"connections_bad", "0"},
      {"connections_cfproxy", "0"},
      {"connections_total", "0"},
      {"connections_ws", "0"},
      {"mtproto_429_hits", "0"},
      {"pool_hits", "0"},
      {"pool_misses", "0"},
      {"rx_bytes", "0"},
      {"socks5_429_hits", "0"},
      {"socks5_fallback_triggers", "0"},
      {"socks5_fastpath_hits", "0"},
      {"socks5_v1_downgrades", "0"},
      {"socks5_v2_sessions", "0"},
      {"tls_enabled", "false"},
      {"tls_failures", "0"},
      {"transport", "\"socks5\""},
      {"tx_bytes", "0"},
      {"vpn_established", "false"},
      {"warm_inflight", "0"},
      {"warm_ready", "0"},
      {"warm_target", "12"},
      {"ws_errors", "0"},
  };
  for (const auto& [key, value] : values) {
    EXPECT_TRUE(doc.count(key)) << key;
    doc[key] = value;
  }
  std::string text = "{";
  for (const auto& [key, value] : doc) text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
  return text + "}";
}

std::string runtime_text(const std::string& transport, int flows) {
  return R"({"transport":")" + transport +
         R"(","is_mobile":false,"mtproto_standby_per_active_slot_requested":2,)"
         R"("mtproto_standby_per_active_slot_effective":2,"global_establishment_budget":10,)"
         R"("socks_concurrent_flows":)" +
         std::to_string(flows) + "}";
}

class StatusDocuments : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    char pattern[] = "/tmp/zelpor-status-cache-XXXXXX";
    cache_dir_ = ::mkdtemp(pattern);
    SetCacheDir(cache_dir_.c_str());
  }
  void TearDown() override {
    StopProxy();
    std::filesystem::remove_all(cache_dir_);
  }
  uint16_t start_mtproto() {
    const uint16_t port = free_port();
    EXPECT_EQ(StartProxy("127.0.0.1", port, "", kKey, 0), 0);
    return port;
  }

  StderrCapture quiet_;
  std::string cache_dir_;
};

TEST_F(StatusDocuments, MtprotoSessionCountsWhatItRelays) {
  EXPECT_EQ(take(GetStatsJson()), stats_text({}));
  EXPECT_EQ(take(GetRuntimeInfoJson()), runtime_text("idle", 0));

  test::RelayStandIn relay(kRelayAddress);
  SetWorkerHost(1, kWorkerHost);
  const uint16_t port = start_mtproto();
  // The standby tunnels: two for DC 2 and two for DC 2 media.
  ASSERT_TRUE(eventually([] { return stats()["warm_ready"] == 4; })) << take(GetStatsJson());
  EXPECT_EQ(take(GetRuntimeInfoJson()), runtime_text("mtproto", 0));
  const std::map<std::string, std::string> session = {
      {"transport", "\"mtproto\""}, {"warm_ready", "4"}, {"warm_target", "4"}};
  EXPECT_EQ(take(GetStatsJson()), stats_text(session));

  // Intermediate framing: 4 + 4 and 4 + 1000 bytes each way. The client
  // took a standby tunnel, whose first answer counts as a useful success
  // of the Worker in the balancer; its session stays open, half-closed,
  // after the client has ended its input.
  const auto out =
      test::run_mtclient(port, std::string("dd") + kKey, "--transport intermediate --dc 2 --sizes 4,1000");
  ASSERT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  ASSERT_TRUE(eventually([] {
    const json s = stats();
    return s["rx_bytes"] == 1012 && s["warm_ready"] == 4 && s["warm_inflight"] == 0;
  })) << take(GetStatsJson());
  auto relayed = session;
  relayed.insert({{"active_conns", "1"},
                  {"connections_total", "1"},
                  {"connections_cfproxy", "1"},
                  {"pool_hits", "1"},
                  {"tx_bytes", "1012"},
                  {"rx_bytes", "1012"},
                  {"balancer_active_domain", "\"worker.status.test\""},
                  {"balancer_healthy_domains", "1"},
                  {"balancer_total_domains", "1"},
                  {"balancer_useful_success_count", "1"}});
  EXPECT_EQ(take(GetStatsJson()), stats_text(relayed));
  // The live connection is an MTProto one: no SOCKS5 flows.
  EXPECT_EQ(take(GetRuntimeInfoJson()), runtime_text("mtproto", 0));

  StopProxy();
  const json stopped = stats();
  for (const char* counter :
       {"active_conns", "connections_total", "connections_cfproxy", "pool_hits", "tx_bytes", "rx_bytes"})
    EXPECT_EQ(stopped[counter], 0) << counter;
  EXPECT_EQ(stopped["transport"], "socks5");
  EXPECT_EQ(take(GetRuntimeInfoJson()), runtime_text("idle", 0));
}

TEST_F(StatusDocuments, Socks5SessionReportsItsConcurrentFlows) {
  const uint16_t port = free_port();
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", port, 0), 0);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_tcp("127.0.0.1", port));
  ASSERT_TRUE(eventually([] { return stats()["active_conns"] == 3; })) << take(GetStatsJson());
  EXPECT_EQ(take(GetRuntimeInfoJson()), runtime_text("socks5", 3));
  EXPECT_EQ(stats()["transport"], "socks5");
  for (int fd : clients) ::close(fd);
}

// The fresh document, and the one a session leaves behind when it stops,
// in the installed network generation.
std::string no_handshakes() {
  return R"({"current_network_generation":)" + std::to_string(test::installed_network_generation()) +
         R"(,"total_full_handshakes":0,"total_resumed_handshakes":0,)"
         R"("total_handshake_failures":0,"global_resumption_ratio":0.0,"hosts":[]})";
}

bool handshakes_settled(uint64_t full, uint64_t resumed, uint64_t failures) {
  const json t = tls_stats();
  return t["total_full_handshakes"] == full && t["total_resumed_handshakes"] == resumed &&
         t["total_handshake_failures"] == failures && stats()["warm_inflight"] == 0;
}

// The handshake statistics of one host, tls.status.test, in the installed
// network generation, durations left out: `last_error` is JSON (null or a
// text).
std::string one_host_document(int full, int resumed, int failures, const std::string& ratio,
                              const std::string& last_kind, const std::string& last_error) {
  const std::string f = std::to_string(full), r = std::to_string(resumed), x = std::to_string(failures);
  const std::string g = std::to_string(test::installed_network_generation());
  return R"({"current_network_generation":)" + g + R"(,"total_full_handshakes":)" + f +
         R"(,"total_resumed_handshakes":)" + r + R"(,"total_handshake_failures":)" + x +
         R"(,"global_resumption_ratio":)" + ratio +
         R"(,"hosts":[{"hostname":"tls.status.test","network_generation":)" + g + R"(,"full_handshakes":)" +
         f + R"(,"resumed_handshakes":)" + r + R"(,"handshake_failures":)" + x +
         R"(,"total_duration_ms":<ms>,"min_duration_ms":<ms>,"max_duration_ms":<ms>,)"
         R"("avg_duration_ms":<ms.f>,"resumption_ratio":)" +
         ratio + R"(,"last_handshake_kind":")" + last_kind + R"(","last_duration_ms":<ms>,"last_error":)" +
         last_error + "}]}";
}

// The test CA the engine trusts, and a second one it does not know.
struct TestCas {
  test::TestPki trusted = test::TestPki::make({kTlsHost});
  test::TestPki stranger = test::TestPki::make({kTlsHost});
  ~TestCas() {
    trusted.remove();
    stranger.remove();
  }
};

TEST_F(StatusDocuments, TlsHandshakesOfTheStandbyDials) {
  const TestCas cas;
  setenv("SSL_CERT_FILE", cas.trusted.ca.c_str(), 1);
  EXPECT_EQ(take(GetTlsObservabilityJson()), no_handshakes());

  SetTransportTls(1);
  SetWorkerHost(1, kTlsHost);
  {
    // s_server answers the upgrade with a page: every dial ends after its
    // handshake, and the standby pools stay empty.
    test::OpensslServer server(cas.trusted, {}, kTlsAddress);
    start_mtproto();
    ASSERT_TRUE(eventually([] { return handshakes_settled(4, 0, 0); })) << take(GetTlsObservabilityJson());
    EXPECT_EQ(without_durations(take(GetTlsObservabilityJson())),
              one_host_document(4, 0, 0, "0.0", "full", "null"));

    // Clears the rejected Worker's recovery circuit and fills the standby
    // pools again: these dials resume the sessions of the first ones.
    OnScreenWakeup();
    ASSERT_TRUE(eventually([] { return handshakes_settled(4, 4, 0); })) << take(GetTlsObservabilityJson());
    EXPECT_EQ(without_durations(take(GetTlsObservabilityJson())),
              one_host_document(4, 4, 0, "0.5", "resumed", "null"));
    const json host = tls_stats()["hosts"][0];
    EXPECT_LE(host["min_duration_ms"], host["max_duration_ms"]);
    EXPECT_DOUBLE_EQ(host["avg_duration_ms"].get<double>(), host["total_duration_ms"].get<double>() / 8);
  }
  {
    test::OpensslServer server(cas.stranger, {}, kTlsAddress);
    OnScreenWakeup();
    ASSERT_TRUE(eventually([] { return handshakes_settled(4, 4, 4); })) << take(GetTlsObservabilityJson());
    EXPECT_EQ(without_durations(take(GetTlsObservabilityJson())),
              one_host_document(4, 4, 4, "0.5", "failed", R"x("certificate verify failed (SSL routines)")x"));
    const std::map<std::string, std::string> tls_session = {
        {"transport", "\"mtproto\""}, {"warm_target", "4"}, {"tls_enabled", "true"}, {"tls_failures", "4"}};
    EXPECT_EQ(take(GetStatsJson()), stats_text(tls_session));
    // With transport TLS off the statistics report no failures, whatever
    // the handshake statistics hold.
    SetTransportTls(0);
    EXPECT_EQ(stats()["tls_failures"], 0);
    EXPECT_EQ(stats()["tls_enabled"], false);
    EXPECT_EQ(tls_stats()["total_handshake_failures"], 4);
  }
  StopProxy();
  EXPECT_EQ(take(GetTlsObservabilityJson()), no_handshakes());
}

}  // namespace
}  // namespace zelpor::test
