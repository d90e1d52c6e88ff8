// The built engine against the faults a real network sends from the relay's
// side of a tunnel. Each row starts its own engine, relay.js (the Worker
// and the data centre behind it, echoing) and, where the engine dials its
// Worker, tests/relay/fault_forwarder.py: plain TCP on port 80, TLS on 443
// (TLS 1.3 held to one cipher suite, or capped at TLS 1.2). A row arms one
// fault (a reset, the end of the stream with or without close_notify, a
// fatal alert, a flipped bit, an oversize record, a record of the wrong
// type, a stall, half a WebSocket frame) at one moment (during the upgrade,
// on parked idle tunnels, in the middle of a transfer either way) and then
// checks that:
// - the engine lives (the process has not ended);
// - the session ends: the client's connection is closed, with no byte that
//   the data centre did not send (mtclient.js checks every echo);
// - the engine lets go of every faulted tunnel: it closes its side of each
//   (at once, not at the heartbeat's limits, for every fault but a stall),
//   and keeps no socket whose peer has gone;
// - the next session on the same engine is relayed whole.
// Every row has its own loopback addresses (fNN.faults.test of
// tests/fixtures/hosts), so rows run side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mtproto/engine_process.h"
#include "relay/standins.h"
#include "support/spawn.h"
#include "support/wait_until.h"

namespace zelpor::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kKey = "00112233445566778899aabbccddeeff";
// "localhost" as the FakeTLS client's host name.
constexpr const char* kFakeTlsHostHex = "6c6f63616c686f7374";
// A fault the engine reads (every one but a stall) ends its tunnel at once.
// The heartbeat gives a silent tunnel up only after 60 s without data and
// 25 s more without a pong (the default keep-alive, the longest there is),
// so an end that waits for it falls well past this bound.
constexpr double kPromptEndSeconds = 30;

enum class FrontEnd {
  MtprotoDd,       // an MTProto client with a dd secret; the uplink over ws://
  MtprotoFakeTls,  // an MTProto client in FakeTLS records; the uplink over wss://
  Socks5,          // a Telegram client of the SOCKS5 front end, through the Worker
  Socks5Warm,      // the SOCKS5 front end's warm sockets, parked
  MtprotoParked,   // the MTProto front end's standby tunnels, parked
};

enum class Transport { Ws, Tls13Aes128, Tls13Aes256, Tls13Chacha, Tls12 };

enum class Moment {
  Upgrade,   // while the relay answers the upgrade of a new tunnel
  Idle,      // on the parked tunnels, idle
  Download,  // 100 kB into the data centre's answer
  Upload,    // 100 kB into the client's data
};

struct FaultRow {
  const char* name;
  FrontEnd front;
  Transport transport;
  const char* fault;
  Moment moment;
  // Also run in the ThreadSanitizer stage (as FaultsAcrossLoops/...): rows
  // where a tunnel crosses loops, at least one per transport and per front
  // end.
  bool across_loops = false;
};

std::ostream& operator<<(std::ostream& os, const FaultRow& row) { return os << row.name; }

bool tls(Transport t) { return t != Transport::Ws; }

// The forwarder's OpenSSL configuration for a TLS 1.3 row: one suite.
std::string tls13_suite(Transport t) {
  switch (t) {
    case Transport::Tls13Aes128:
      return "TLS_AES_128_GCM_SHA256";
    case Transport::Tls13Aes256:
      return "TLS_AES_256_GCM_SHA384";
    case Transport::Tls13Chacha:
      return "TLS_CHACHA20_POLY1305_SHA256";
    default:
      return "";
  }
}

// Whether the process has ended (without reaping it).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The hexadecimal form /proc/net/tcp gives an IPv4 address in.
std::string proc_net_address(const std::string& dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", d, c, b, a);
  return hex;
}

// The states of the TCP sockets `pid` holds toward `peer` (hex, as in
// /proc/net/tcp: 01 established, 07 close, 08 close-wait, ...).
std::vector<std::string> socket_states_toward(pid_t pid, const std::string& peer) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> states;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  const std::string wanted = proc_net_address(peer) + ":";
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (remote.rfind(wanted, 0) == 0 && inodes.count(inode)) states.push_back(state);
  }
  return states;
}

class RelayFaultTest : public ::testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    const FaultRow& row = GetParam();
    index_ = row_number(row);
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.faults.test", index_);
    worker_ = name;
    forwarder_address_ = "127.0.3." + std::to_string(index_);
    relay_address_ = "127.0.4." + std::to_string(index_);
    char pattern[] = "/tmp/zelpor-faults-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fault_file_ = (dir_ / "fault.json").string();
    events_file_ = (dir_ / "events.jsonl").string();
    arm(R"({"fault":"none"})");

    relay_ = std::make_unique<RelayStandIn>(relay_address_);
    std::vector<std::string> forwarder = {"python3",      kRelayStandInDir + "/fault_forwarder.py",
                                          "--bind",       forwarder_address_,
                                          "--plain-port", "80",
                                          "--upstream",   relay_address_ + ":80",
                                          "--fault-file", fault_file_,
                                          "--events",     events_file_};
    if (tls(row.transport)) {
      certs_ = std::make_unique<RelayCertificates>(RelayCertificates::make({worker_}));
      ::setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
      for (const std::string& a : {std::string("--tls-port"), std::string("443"), std::string("--cert"),
                                   certs_->cert, std::string("--key"), certs_->key})
        forwarder.push_back(a);
      if (row.transport == Transport::Tls12) forwarder.push_back("--tls12");
      const std::string suite = tls13_suite(row.transport);
      if (!suite.empty()) {
        const std::string conf = (dir_ / "openssl.cnf").string();
        std::ofstream(conf) << "openssl_conf = forwarder\n[forwarder]\nssl_conf = ssl\n[ssl]\n"
                               "system_default = suites\n[suites]\nCiphersuites = "
                            << suite << "\n";
        forwarder.insert(forwarder.begin(), {"env", "OPENSSL_CONF=" + conf});
      }
    }
    forwarder_ = std::make_unique<StandInProcess>(forwarder);

    const bool socks5 = row.front == FrontEnd::Socks5 || row.front == FrontEnd::Socks5Warm;
    std::vector<std::string> options = {"--worker", worker_};
    if (!socks5) options.insert(options.begin(), {"--secret", std::string("dd") + kKey});
    if (tls(row.transport)) options.push_back("--tls");
    engine_ =
        std::make_unique<Engine>(ZELPOR_PROXY_HOST, options, tls(row.transport) ? "edge.faults.test" : "",
                                 socks5 ? "socks5" : "mtproto");
    ASSERT_TRUE(engine_->ready()) << engine_->process().err();
  }

  void TearDown() override {
    engine_.reset();
    forwarder_.reset();
    relay_.reset();
    if (certs_) certs_->remove();
    std::filesystem::remove_all(dir_);
  }

  static int row_number(const FaultRow& row);

  void arm(const std::string& fault) {
    const std::string next = fault_file_ + ".next";
    std::ofstream(next) << fault;
    std::filesystem::rename(next, fault_file_);
  }

  std::vector<json> events() const {
    std::vector<json> all;
    std::ifstream in(events_file_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) all.push_back(json::parse(line));
    return all;
  }

  // The connections the fault struck, and those of them the engine has let
  // go of (closed its side, or the forwarder reset it).
  std::pair<std::set<int>, std::set<int>> struck_and_released() const {
    std::set<int> struck, released, engine_closed;
    std::map<int, std::string> fault;
    for (const auto& e : events()) {
      const int id = e["conn"];
      if (e["event"] == "faulted") {
        struck.insert(id);
        fault[id] = e["fault"];
      }
      if (e["event"] == "engine_closed") engine_closed.insert(id);
    }
    for (int id : struck)
      if (fault[id] == "rst" || engine_closed.count(id)) released.insert(id);
    return {struck, released};
  }

  // From each struck connection's fault to the engine's close of its side,
  // in seconds (a reset connection, which the forwarder let go of, has
  // none).
  std::map<int, double> times_to_engine_close() const {
    std::map<int, double> faulted_at, took;
    for (const auto& e : events()) {
      const int id = e["conn"];
      if (e["event"] == "faulted") faulted_at[id] = e["at"];
      if (e["event"] == "engine_closed" && faulted_at.count(id))
        took[id] = e["at"].get<double>() - faulted_at[id];
    }
    return took;
  }

  // One client session through the engine, while the engine's log is read;
  // the client's JSON line.
  std::string client(const std::string& extra) {
    const FaultRow& row = GetParam();
    std::string secret = std::string("dd") + kKey;
    std::string options = "--transport intermediate " + extra;
    if (row.front == FrontEnd::MtprotoFakeTls) secret = std::string("ee") + kKey + kFakeTlsHostHex;
    if (row.front == FrontEnd::Socks5 || row.front == FrontEnd::Socks5Warm) options += " --socks5 1";
    std::atomic<bool> done{false};
    std::thread pump([&] {
      while (!done) engine_->process().drain_for(50ms);
    });
    auto out = run_mtclient(engine_->port(), secret, options);
    done = true;
    pump.join();
    return out;
  }

  void drain_log(std::chrono::milliseconds period) { engine_->process().drain_for(period); }

  // Waits (reading the engine's log) until `done` holds.
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      drain_log(50ms);
    }
    return done();
  }

  std::string armed_fault() const {
    const FaultRow& row = GetParam();
    json armed = {{"fault", row.fault}};
    switch (row.moment) {
      case Moment::Upgrade:
        armed["trigger"] = "down";
        armed["at"] = 12;  // inside "HTTP/1.1 101 ..."
        armed["new_only"] = true;
        break;
      case Moment::Idle:
        armed["trigger"] = "idle";
        armed["at"] = 300;
        break;
      case Moment::Download:
        armed["trigger"] = "down";
        armed["at"] = 100000;
        break;
      case Moment::Upload:
        armed["trigger"] = "up";
        armed["at"] = 100000;
        break;
    }
    return armed.dump();
  }

  // The client's session for the row's moment: a 1 MiB echo, or (for the
  // upgrade) a small echo on DC 4, for which no tunnel waits parked.
  std::string faulted_session() {
    if (GetParam().moment == Moment::Upgrade) return client("--dc 4 --sizes 4,1000");
    return client("--sizes 1048576");
  }

  int index_ = 0;
  std::string worker_, forwarder_address_, relay_address_;
  std::filesystem::path dir_;
  std::string fault_file_, events_file_;
  std::unique_ptr<RelayCertificates> certs_;
  std::unique_ptr<RelayStandIn> relay_;
  std::unique_ptr<StandInProcess> forwarder_;
  std::unique_ptr<Engine> engine_;
};

TEST_P(RelayFaultTest, EngineLivesSessionEndsTunnelGoesNextSessionWorks) {
  const FaultRow& row = GetParam();
  const pid_t pid = engine_->process().pid();
  // The route works before the fault, and the parked tunnels are up.
  const auto before = client("--sizes 4,1000");
  ASSERT_NE(before.find("\"ok\":true"), std::string::npos) << before << engine_->process().err();

  arm(armed_fault());
  if (row.moment == Moment::Idle) {
    // Every parked tunnel is struck once it has been idle for a while.
    EXPECT_TRUE(eventually([&] { return !struck_and_released().first.empty(); }, 60s))
        << "no parked tunnel was struck";
  } else {
    // Twice: an abort that depends on timing gets two chances to show (a
    // stall, which the heartbeat ends only after its limits, once).
    const int rounds = std::string(row.fault) == "stall" ? 1 : 2;
    for (int round = 0; round < rounds; ++round) {
      const auto out = faulted_session();
      EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << "round " << round << ": " << out;
      EXPECT_EQ(out.find("echo differs"), std::string::npos) << out;
      ASSERT_FALSE(has_ended(pid)) << "round " << round << ":\n" << engine_->process().err();
    }
    EXPECT_FALSE(struck_and_released().first.empty()) << "the fault never struck";
  }

  // Every struck tunnel is let go of: a stall only once the heartbeat has
  // given it up (its idle limit and the pong deadline), the rest at once.
  const auto bound = std::string(row.fault) == "stall" ? 180s : 60s;
  EXPECT_TRUE(eventually(
      [&] {
        const auto [struck, released] = struck_and_released();
        return struck == released;
      },
      bound))
      << "tunnels still held after the fault";
  if (std::string(row.fault) != "stall") {
    for (const auto& [id, seconds] : times_to_engine_close()) {
      EXPECT_LT(seconds, kPromptEndSeconds) << "connection " << id << " was let go of " << seconds
                                            << " s after its fault: at the heartbeat's limits";
    }
  }
  arm(R"({"fault":"none"})");
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& state : socket_states_toward(pid, forwarder_address_))
          if (state == "07" || state == "08") return false;
        return true;
      },
      60s))
      << "the engine holds a socket whose peer has gone";
  ASSERT_FALSE(has_ended(pid)) << engine_->process().err();

  // The next session on the same engine is relayed whole.
  std::string after;
  EXPECT_TRUE(wait_until(
      [&] {
        after = client("--sizes 1,1000,65536,1048576");
        return after.find("\"ok\":true") != std::string::npos;
      },
      60s, 500ms))
      << after << engine_->process().err();
  ASSERT_FALSE(has_ended(pid)) << engine_->process().err();
}

using F = FrontEnd;
using T = Transport;
using M = Moment;

const FaultRow kRows[] = {
    // MTProto, dd secret, uplink over ws://
    {"ws_reset_download", F::MtprotoDd, T::Ws, "rst", M::Download, true},
    {"ws_reset_upload", F::MtprotoDd, T::Ws, "rst", M::Upload},
    {"ws_fin_download", F::MtprotoDd, T::Ws, "fin", M::Download},
    {"ws_fin_upload", F::MtprotoDd, T::Ws, "fin", M::Upload},
    {"ws_half_frame_download", F::MtprotoDd, T::Ws, "midframe", M::Download},
    {"ws_stall_download", F::MtprotoDd, T::Ws, "stall", M::Download},
    {"ws_reset_upgrade", F::MtprotoDd, T::Ws, "rst", M::Upgrade},
    {"ws_fin_upgrade", F::MtprotoDd, T::Ws, "fin", M::Upgrade},
    // MTProto in FakeTLS records, uplink over wss:// (TLS 1.3, the records
    // kept by the engine)
    {"tls13_aes128_reset_download", F::MtprotoFakeTls, T::Tls13Aes128, "rst", M::Download},
    {"tls13_aes128_fin_download", F::MtprotoFakeTls, T::Tls13Aes128, "fin", M::Download},
    {"tls13_aes128_close_notify_download", F::MtprotoFakeTls, T::Tls13Aes128, "close_notify", M::Download},
    {"tls13_aes128_alert_download", F::MtprotoFakeTls, T::Tls13Aes128, "alert", M::Download, true},
    {"tls13_aes128_bitflip_download", F::MtprotoFakeTls, T::Tls13Aes128, "bitflip", M::Download},
    {"tls13_aes128_oversize_download", F::MtprotoFakeTls, T::Tls13Aes128, "oversize", M::Download},
    {"tls13_aes128_handshake_type_download", F::MtprotoFakeTls, T::Tls13Aes128, "badtype", M::Download},
    {"tls13_aes128_half_frame_download", F::MtprotoFakeTls, T::Tls13Aes128, "midframe", M::Download},
    {"tls13_aes128_stall_upload", F::MtprotoFakeTls, T::Tls13Aes128, "stall", M::Upload},
    {"tls13_aes256_bitflip_upload", F::MtprotoFakeTls, T::Tls13Aes256, "bitflip", M::Upload},
    {"tls13_aes256_reset_upload", F::MtprotoFakeTls, T::Tls13Aes256, "rst", M::Upload},
    {"tls13_chacha_bitflip_download", F::MtprotoFakeTls, T::Tls13Chacha, "bitflip", M::Download},
    {"tls13_chacha_alert_upload", F::MtprotoFakeTls, T::Tls13Chacha, "alert", M::Upload},
    {"tls13_aes128_bitflip_upgrade", F::MtprotoFakeTls, T::Tls13Aes128, "bitflip", M::Upgrade},
    // The same over TLS 1.2 (the records kept by OpenSSL)
    {"tls12_reset_download", F::MtprotoFakeTls, T::Tls12, "rst", M::Download},
    {"tls12_fin_download", F::MtprotoFakeTls, T::Tls12, "fin", M::Download},
    {"tls12_alert_download", F::MtprotoFakeTls, T::Tls12, "alert", M::Download},
    {"tls12_bitflip_download", F::MtprotoFakeTls, T::Tls12, "bitflip", M::Download, true},
    {"tls12_oversize_upload", F::MtprotoFakeTls, T::Tls12, "oversize", M::Upload},
    {"tls12_reset_upgrade", F::MtprotoFakeTls, T::Tls12, "rst", M::Upgrade},
    // A Telegram client of the SOCKS5 front end, through the Worker
    {"socks5_ws_reset_download", F::Socks5, T::Ws, "rst", M::Download},
    {"socks5_ws_half_frame_download", F::Socks5, T::Ws, "midframe", M::Download},
    {"socks5_tls13_bitflip_download", F::Socks5, T::Tls13Aes128, "bitflip", M::Download},
    {"socks5_tls12_fin_upload", F::Socks5, T::Tls12, "fin", M::Upload, true},
    // Parked tunnels: the SOCKS5 warm sockets and the MTProto standby tunnels
    {"socks5_warm_ws_reset_idle", F::Socks5Warm, T::Ws, "rst", M::Idle},
    {"socks5_warm_tls13_alert_idle", F::Socks5Warm, T::Tls13Chacha, "alert", M::Idle, true},
    {"socks5_warm_tls13_fin_idle", F::Socks5Warm, T::Tls13Aes256, "fin", M::Idle},
    {"parked_ws_reset_idle", F::MtprotoParked, T::Ws, "rst", M::Idle},
    {"parked_ws_fin_idle", F::MtprotoParked, T::Ws, "fin", M::Idle, true},
    {"parked_tls13_bitflip_idle", F::MtprotoParked, T::Tls13Aes128, "bitflip", M::Idle},
    {"parked_tls13_close_notify_idle", F::MtprotoParked, T::Tls13Aes256, "close_notify", M::Idle},
    {"parked_tls12_reset_idle", F::MtprotoParked, T::Tls12, "rst", M::Idle},
};

// Its place in the table, from 1: it names the row's addresses.
int RelayFaultTest::row_number(const FaultRow& row) {
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    if (std::string_view(kRows[i].name) == row.name) return static_cast<int>(i) + 1;
  return 0;
}

std::vector<FaultRow> rows_where(bool across_loops) {
  std::vector<FaultRow> rows;
  for (const FaultRow& row : kRows)
    if (row.across_loops == across_loops) rows.push_back(row);
  return rows;
}

std::string row_name(const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Faults, RelayFaultTest, ::testing::ValuesIn(rows_where(false)), row_name);
INSTANTIATE_TEST_SUITE_P(FaultsAcrossLoops, RelayFaultTest, ::testing::ValuesIn(rows_where(true)), row_name);

}  // namespace
}  // namespace zelpor::test
