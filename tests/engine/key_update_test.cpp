// The engine's own MTProto sessions (through its C interface) over wss://
// while the relay renews its keys and asks for the engine's after every
// 64 KiB it sends, with data flowing both ways at once: tests/relay's
// key-update forwarder (OpenSSL's server) terminates TLS on 443 of its own
// loopback address (kNN.keyupdate.test of tests/fixtures/hosts) in front of
// relay.js, which echoes. Two clients run two sessions each of 16 MiB each
// way; then a session of several sizes follows on the same engine. A row
// names who keeps the records: the TLS library (the engine's setting off, a
// take-over given up because the relay's first record after the handshake
// is its request, or a TLS library the take-over is not tested with) or the
// transport (taken over). The rows of another TLS library (GateOff...) run
// only with one preloaded that reports OpenSSL 3.1.0
// (engine_key_update_test_with_openssl_3_1).
//
// Beside them, a relay that reads the first bytes of each connection, then
// nothing, and sends only KeyUpdate requests, back to back, with the
// records kept by the TLS library.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/c_api.h"
#include "engine/session_api.h"
#include "relay/standins.h"
#include "support/child_process.h"
#include "support/fresh_engine.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"
#include "ws/tls_transport.h"

namespace zelpor::test {
namespace {

constexpr const char* kKey = "00112233445566778899aabbccddeeff";

enum class Records {
  KeptBySetting,  // SetTlsRecordTakeOver(0)
  TakenOver,      // the setting on, with the OpenSSL the take-over is tested with
  GivenUpEarly,   // the setting on; the relay's request comes before the take-over
  GateOff,        // the setting on, with a TLS library the take-over is not tested with
};

struct KeyUpdateRow {
  const char* name;
  Records records;
  const char* suite;
};

std::ostream& operator<<(std::ostream& os, const KeyUpdateRow& row) { return os << row.name; }

const KeyUpdateRow kRows[] = {
    {"KeptBySettingAes128", Records::KeptBySetting, "TLS_AES_128_GCM_SHA256"},
    {"KeptBySettingAes256", Records::KeptBySetting, "TLS_AES_256_GCM_SHA384"},
    {"KeptBySettingChacha", Records::KeptBySetting, "TLS_CHACHA20_POLY1305_SHA256"},
    {"GivenUpEarlyAes128", Records::GivenUpEarly, "TLS_AES_128_GCM_SHA256"},
    {"TakenOverAes128", Records::TakenOver, "TLS_AES_128_GCM_SHA256"},
    {"TakenOverChacha", Records::TakenOver, "TLS_CHACHA20_POLY1305_SHA256"},
    {"GateOffAes128", Records::GateOff, "TLS_AES_128_GCM_SHA256"},
    {"GateOffAes256", Records::GateOff, "TLS_AES_256_GCM_SHA384"},
};

// Its place in the table, from 1: it names the row's addresses.
int row_number(const KeyUpdateRow& row) {
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    if (std::string(kRows[i].name) == row.name) return static_cast<int>(i) + 1;
  return 0;
}

// The relay addresses of the rows, then of the request flood: the Worker
// that floods (9) and the one that relays (10).
constexpr int kFloodingWorker = 9;
constexpr int kRelayingWorker = 10;

std::string worker_of(int row) {
  char name[32];
  std::snprintf(name, sizeof name, "k%02d.keyupdate.test", row);
  return name;
}

// The KeyUpdate requests the forwarder reports in its connections' last
// lines ("asked for N KeyUpdates"), summed.
long requests_reported(const std::string& log) {
  static const std::regex line("asked for ([0-9]+) KeyUpdates");
  long sum = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    sum += std::stol((*it)[1]);
  return sum;
}

// The engine's TLS contexts read the trust store once: one test CA for
// every Worker of this program, named before the first context is built.
// A TLS library preloaded for this program is not the stand-ins' (node
// checks the one it runs with).
const RelayCertificates& certificates() {
  static const struct Made {
    RelayCertificates certs;
    Made() : certs(make()) { ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1); }
    ~Made() { certs.remove(); }
    static RelayCertificates make() {
      ::unsetenv("LD_PRELOAD");
      std::vector<std::string> names;
      for (int n = 1; n <= kRelayingWorker; ++n) names.push_back(worker_of(n));
      return RelayCertificates::make(names);
    }
  } made;
  return made.certs;
}

class KeyUpdates : public FreshEngine, public testing::WithParamInterface<KeyUpdateRow> {
 protected:
  static void SetUpTestSuite() { certs_ = &certificates(); }

  void SetUp() override {
    FreshEngine::SetUp();
    const KeyUpdateRow& row = GetParam();
    const int n = row_number(row);
    const std::string relay_address = "127.0.6." + std::to_string(n);
    relay_ = std::make_unique<RelayStandIn>(relay_address);
    std::vector<std::string> forwarder = {ZELPOR_KEY_UPDATE_FORWARDER,
                                          "--bind",
                                          "127.0.5." + std::to_string(n),
                                          "--port",
                                          "443",
                                          "--cert",
                                          certs_->cert,
                                          "--key",
                                          certs_->key,
                                          "--suites",
                                          row.suite,
                                          "--every",
                                          "65536",
                                          "--upstream",
                                          relay_address + ":80"};
    if (row.records == Records::GivenUpEarly) forwarder.push_back("--at-start");
    forwarder_ = std::make_unique<StandInProcess>(forwarder);
    SetTransportTls(1);
    SetWorkerHost(1, worker_of(n).c_str());
    SetTlsRecordTakeOver(row.records == Records::KeptBySetting ? 0 : 1);
  }
  void TearDown() override {
    StopProxy();
    forwarder_.reset();
    relay_.reset();
    SetTlsRecordTakeOver(1);
  }

  StderrCapture log_;
  std::unique_ptr<RelayStandIn> relay_;
  std::unique_ptr<StandInProcess> forwarder_;
  static inline const RelayCertificates* certs_ = nullptr;
};

TEST_P(KeyUpdates, BusySessionsCompleteAndTheNextOneEchoes) {
  const KeyUpdateRow& row = GetParam();
  // The rows of another TLS library run only where the engine's is one.
  EXPECT_EQ(ws::TlsTransport::take_over_tested_with(OpenSSL_version_num()), row.records != Records::GateOff)
      << OpenSSL_version(OPENSSL_VERSION);
  const uint16_t port = free_port();
  ASSERT_EQ(StartProxy("127.0.0.1", port, "", kKey, 0), 0);
  const std::string secret = std::string("dd") + kKey;

  // Two clients, each with two sessions of 16 MiB each way at once.
  std::vector<std::future<std::string>> clients;
  for (int client = 0; client < 2; ++client)
    clients.push_back(std::async(std::launch::async, [&] {
      return run_mtclient(port, secret, "--transport intermediate --dc 2 --sizes 16777216 --parallel 2");
    }));
  for (auto& client : clients) {
    const std::string out = client.get();
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out << log_.so_far();
    EXPECT_NE(out.find("\"sessions\":2"), std::string::npos) << out;
  }
  const std::string next =
      run_mtclient(port, secret, "--transport intermediate --dc 2 --sizes 1,1000,65536,1048576");
  EXPECT_NE(next.find("\"ok\":true"), std::string::npos) << next << log_.so_far();

  // 64 MiB went to the engine, so the tunnels of its sessions were asked
  // about a thousand times; the forwarder reports when they end, with the
  // proxy.
  StopProxy();
  EXPECT_TRUE(wait_until([&] { return requests_reported(log_.so_far()) >= 900; }, std::chrono::seconds(60)))
      << log_.so_far();
  EXPECT_EQ(log_.so_far().find("TLS tunnel to"), std::string::npos) << log_.so_far();
}

std::string row_name(const testing::TestParamInfo<KeyUpdateRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Relay, KeyUpdates, testing::ValuesIn(kRows), row_name);

// Two clients hold five sessions each over the Worker that floods, each
// session having sent one packet: their tunnels' readers take in requests
// as the socket takes the KeyUpdates that answer them, and give their
// threads back between the TLS library's calls. StopProxy returns at once
// with the ten tunnels flooded, and a session over a Worker that relays
// echoes on the proxy started again.
class KeyUpdateRequestFlood : public FreshEngine {
 protected:
  static void SetUpTestSuite() { (void)certificates(); }

  void SetUp() override {
    FreshEngine::SetUp();
    const RelayCertificates& certs = certificates();
    const auto address = [](int n) { return "127.0.5." + std::to_string(n); };
    flooding_.emplace(std::vector<std::string>{
        ZELPOR_KEY_UPDATE_FORWARDER, "--websocket", "--bind", address(kFloodingWorker), "--port", "443",
        "--cert", certs.cert, "--key", certs.key, "--suites", "TLS_AES_128_GCM_SHA256",
        "--stop-reading-after", "2000", "--requests-only", "--receive-buffer", "65536"});
    relay_ = std::make_unique<RelayStandIn>("127.0.6." + std::to_string(kRelayingWorker));
    relaying_ = std::make_unique<StandInProcess>(std::vector<std::string>{
        ZELPOR_KEY_UPDATE_FORWARDER, "--bind", address(kRelayingWorker), "--port", "443", "--cert",
        certs.cert, "--key", certs.key, "--upstream", "127.0.6." + std::to_string(kRelayingWorker) + ":80"});
    SetTransportTls(1);
    SetTlsRecordTakeOver(0);
    // Buffers of 64 KiB each way: the kernel takes few of the requests and
    // of their answers, so the tunnels' readers are held back soon.
    SetSocketBufferSizes(65536, 65536);
  }
  void TearDown() override {
    StopProxy();
    clients_.clear();
    relaying_.reset();
    relay_.reset();
    flooding_.reset();
    SetSocketBufferSizes(0, 0);
    SetTlsRecordTakeOver(1);
  }

  // A client holding `sessions` sessions that each sent a packet of 2 KiB;
  // with `resets`, it resets them when it closes (SIGTERM).
  ChildProcess& hold_sessions(uint16_t port, const std::string& secret, std::size_t sessions,
                              bool resets = false) {
    clients_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/env", "node", std::string(ZELPOR_RELAY_TEST_DIR) + "/mtclient.js", "--port",
        std::to_string(port), "--secret", secret, "--transport", "intermediate", "--hold",
        std::to_string(sessions), "--parallel", std::to_string(sessions), "--sink", "1", "--sizes", "2048",
        "--vanish", resets ? "1" : "0"}));
    return *clients_.back();
  }

  // How many times the flooding Worker reported `what` ("flooding": a
  // connection's flood began; "asked for": a connection ended), after what
  // it reported for a moment.
  std::size_t flooded(const std::string& what) {
    flooding_->drain_for(std::chrono::milliseconds(100));
    std::size_t seen = 0;
    for (auto at = flooding_->err().find(what); at != std::string::npos;
         at = flooding_->err().find(what, at + 1))
      ++seen;
    return seen;
  }

  // The proxy on `port` over the Worker that floods, and `clients` clients
  // that hold five sessions each there (`resets` as for hold_sessions),
  // until every tunnel is flooded: the Worker floods a tunnel once it has
  // read its session's packet. A session whose dial a machine too busy let
  // time out is opened again, as its client would, by a client of its own.
  static constexpr std::size_t kSessionsPerClient = 5;
  void flood_sessions(uint16_t port, const std::string& secret, std::size_t clients, bool resets = false) {
    ASSERT_TRUE(flooding_->wait_stdout_line()) << flooding_->err();
    SetWorkerHost(1, worker_of(kFloodingWorker).c_str());
    ASSERT_EQ(StartProxy("127.0.0.1", port, "", kKey, 0), 0);
    for (std::size_t sessions = kSessionsPerClient; sessions <= clients * kSessionsPerClient;
         sessions += kSessionsPerClient) {
      for (int tries = 0; tries < 3 && flooded("flooding") < sessions; ++tries) {
        ChildProcess& holder = hold_sessions(port, secret, sessions - flooded("flooding"), resets);
        (void)wait_until(
            [&] {
              holder.drain_for(std::chrono::milliseconds(10));
              return flooded("flooding") >= sessions ||
                     holder.out().find("\"ok\":false") != std::string::npos;
            },
            std::chrono::seconds(60));
      }
      ASSERT_GE(flooded("flooding"), sessions) << clients_.back()->out() << flooding_->err() << log_.so_far();
    }
  }

  StderrCapture log_;
  std::optional<ChildProcess> flooding_;
  std::unique_ptr<RelayStandIn> relay_;
  std::unique_ptr<StandInProcess> relaying_;
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

TEST_F(KeyUpdateRequestFlood, StopProxyReturnsAndTheNextSessionEchoes) {
  const uint16_t port = free_port();
  const std::string secret = std::string("dd") + kKey;
  ASSERT_NO_FATAL_FAILURE(flood_sessions(port, secret, 2));

  // StopProxy waits up to 5 s for the listener's relays to end: the bound
  // tells a stop that returns from one that a thread held in the TLS
  // library keeps (how fast it returns is the benchmark's to measure).
  auto stopped = std::async(std::launch::async, [] { StopProxy(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stopped.wait();

  SetWorkerHost(1, worker_of(kRelayingWorker).c_str());
  ASSERT_EQ(StartProxy("127.0.0.1", port, "", kKey, 0), 0);
  const std::string next = run_mtclient(port, secret, "--transport intermediate --dc 2 --sizes 1,1000,65536");
  EXPECT_NE(next.find("\"ok\":true"), std::string::npos) << next << log_.so_far();
}

// A client holds five sessions over the Worker that floods, then closes
// them with a reset: each relay ends at once, and its tunnel with it
// once the close frame, which the Worker does not read, has had its 45 s.
// The Worker sees each of its connections end.
TEST_F(KeyUpdateRequestFlood, ClientCloseEndsTheTunnels) {
  ASSERT_NO_FATAL_FAILURE(flood_sessions(free_port(), std::string("dd") + kKey, 1, true));

  for (const auto& client : clients_) {
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    (void)client->wait_exit();
  }
  const std::size_t flooded_tunnels = flooded("flooding");
  EXPECT_TRUE(wait_until([&] { return flooded("asked for") >= flooded_tunnels; }, std::chrono::seconds(90)))
      << flooding_->err() << log_.so_far();
}

}  // namespace
}  // namespace zelpor::test
