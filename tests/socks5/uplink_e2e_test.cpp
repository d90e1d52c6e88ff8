// SOCKS5 Telegram sessions end to end on loopback: the engine's sessions on
// a test port, the Worker and the proxy domains played by
// tests/relay/relay.js on port 80 of 127.0.0.81 (worker.socks5.test) and
// 127.0.0.82 (kws{N}.edge.socks5.test), the clients by s5client.js and
// PySocks. Every name resolves to loopback through tests/fixtures/hosts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloudflare/balancer.h"
#include "cloudflare/cooldowns.h"
#include "cloudflare/dial.h"
#include "core/counters.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/state.h"
#include "engine/c_api.h"
#include "runtime/spawn.h"
#include "socks5/session.h"
#include "relay/standins.h"
#include "socks5/warm_pool.h"
#include "support/sink_stream.h"
#include "support/stderr_capture.h"
#include "support/top_up_race.h"
#include "support/wait_until.h"
#include "support/fresh_engine.h"

namespace zelpor::socks5 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kTestDir = ZELPOR_TEST_SOURCE_DIR;
constexpr const char* kWorkerHost = "worker.socks5.test";
constexpr const char* kWorkerAddress = "127.0.0.81";
constexpr const char* kEdgeDomain = "edge.socks5.test";
constexpr const char* kEdgeAddress = "127.0.0.82";

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// A child process with its output discarded; ended by its id.
pid_t start_process(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

using test::wait_until;

// relay.js on port 80 of one loopback address; ended with its object.
class Relay {
 public:
  explicit Relay(std::string bind) : standin_(std::move(bind)) {}
  json log() const {
    const std::string text = standin_.log();
    return json::parse(text.empty() ? "[]" : text);
  }
  void control(const std::string& body) const { standin_.control(body); }

 private:
  test::RelayStandIn standin_;
};

// The engine's SOCKS5 sessions on a loopback port; the sessions run on the
// engine runtime and end with the server's token.
class Socks5Server {
 public:
  Socks5Server() : acceptor_(core::engine_executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    rt::spawn_detached(core::engine_executor(), accept_loop());
  }
  ~Socks5Server() {
    token_.cancel();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  rt::CancellationToken token() const { return token_; }

 private:
  rt::Task<void> accept_loop() {
    for (;;) {
      tcp::socket client(core::engine_executor());
      auto [ec] = co_await acceptor_.async_accept(client, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      rt::spawn_detached(core::engine_executor(),
                         handle_socks5_client(std::move(client), token_.child_token()));
    }
  }
  tcp::acceptor acceptor_;
  rt::CancellationToken token_;
};

class Socks5Uplink : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    if (getenv("ZELPOR_TEST_VERBOSE")) core::set_verbose_logging(true);
    auto& settings = core::engine_settings();
    settings.tls_enabled.store(false);
    settings.custom_worker_enabled.store(true);
    settings.socks5_uplink_mode.store(0);
    core::cf_proxy_state().write([](core::CfProxyState& s) {
      s.custom_worker = kWorkerHost;
      s.domains = {kEdgeDomain};
    });
    // The balancer knows the same list, as after the engine installs one.
    cf::domain_balancer().write([](cf::DomainBalancer& b) {
      b.reset();
      b.set_domains({kEdgeDomain});
    });
    cf::clear_cooldown(kWorkerHost, cf::CooldownScope::Socks5);
    drain_warm_pools();
    active_before_ = core::engine_counters().load(core::kActiveConns);
  }
  void TearDown() override {
    server_.reset();
    wait_until([&] { return core::engine_counters().load(core::kActiveConns) <= active_before_; });
    drain_warm_pools();
    core::cf_proxy_state().write([](core::CfProxyState& s) {
      s.custom_worker.clear();
      s.domains.clear();
    });
    cf::domain_balancer().write([](cf::DomainBalancer& b) {
      b.reset();
      b.set_domains({});
    });
  }

  // s5client.js with its options; the parsed JSON line.
  json client(const std::string& options) {
    const std::string out = run_command("node " + kTestDir + "/s5client.js --port " +
                                        std::to_string(server_->port()) + " " + options);
    return json::parse(out.empty() ? "{}" : out);
  }

  // Sessions have ended (the stand-ins are gone or the clients closed).
  bool sessions_ended() {
    return wait_until([&] { return core::engine_counters().load(core::kActiveConns) <= active_before_; });
  }

  std::optional<Relay> worker_{std::in_place, kWorkerAddress};
  std::optional<Relay> edge_{std::in_place, kEdgeAddress};
  std::optional<Socks5Server> server_{std::in_place};
  int64_t active_before_ = 0;
};

// The entries of the relay log that carried data.
std::vector<json> used_entries(const json& log) {
  std::vector<json> used;
  for (const auto& entry : log)
    if (entry.value("messages", 0) > 0) used.push_back(entry);
  return used;
}

bool is_16_hex(const std::string& text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(Socks5Uplink, WorkerRouteCarriesTheSessionByteExact) {
  struct Case {
    const char* name;
    std::string options;
    std::string dst;
    std::string dc;
    std::string media;
    std::optional<std::string> port;
  } cases[] = {
      {"dc2 on 443", "--dst 149.154.167.51 --dc 2 --sizes 4,1024,65536", "149.154.167.51", "2", "0",
       std::nullopt},
      {"dc5 on 5222", "--dst 91.108.56.130 --dport 5222 --dc 5", "91.108.56.130", "5", "0", "5222"},
      {"dc4 by name, media", "--dst 149.154.167.91 --dc 4 --media 1 --transport abridged", "149.154.167.91",
       "4", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker_->control(R"({"clear":true})");
    drain_warm_pools();
    test::StderrCapture capture;
    const json result = client(c.options + " --hold-ms 100");
    ASSERT_TRUE(result.value("ok", false)) << result.dump();
    // The stand-in goes away: the downstream ends and the summary is written.
    worker_.reset();
    ASSERT_TRUE(sessions_ended());
    const std::string log = capture.text();
    worker_.emplace(kWorkerAddress);

    EXPECT_NE(log.find("SOCKS5 session ended: DC" + c.dc + (c.media == "1" ? " (media)" : "") +
                       " (dst=worker.socks5.test), dur="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("reason=ClientEof\n"), std::string::npos) << log;
  }
}

TEST_F(Socks5Uplink, UplinkThatClosesFirstEndsTheSession) {
  worker_->control(R"({"mode":"close"})");
  test::StderrCapture capture;
  const json result = client("--dst 149.154.167.51 --dc 2 --sizes 4");
  EXPECT_FALSE(result.value("ok", true));
  ASSERT_TRUE(sessions_ended());
  const std::string log = capture.text();
  EXPECT_NE(log.find("(dst=worker.socks5.test), dur="), std::string::npos) << log;
  EXPECT_NE(log.find("reason=WsRecvErr("), std::string::npos) << log;
}

TEST_F(Socks5Uplink, WorkerPathAndFirstMessage) {
  const json result = client("--dst 149.154.167.51 --dport 5222 --dc 2 --sizes 4");
  ASSERT_TRUE(result.value("ok", false)) << result.dump();
  const auto used = used_entries(worker_->log());
  ASSERT_EQ(used.size(), 1u) << worker_->log().dump();
  const json& entry = used[0];
  EXPECT_EQ(entry["host"], kWorkerHost);
  EXPECT_EQ(entry["path"], "/apiws");
  const json& q = entry["query"];
  EXPECT_EQ(q["dst"], "149.154.167.51");
  EXPECT_EQ(q["dc"], "2");
  EXPECT_EQ(q["media"], "0");
  EXPECT_EQ(q["port"], "5222");
  EXPECT_TRUE(is_16_hex(q["sid"].get<std::string>())) << q.dump();
  // The init and the first packet came in one write: one first message
  // holding both, the init unchanged.
  EXPECT_EQ(entry["firstMessageHex"], result["initHex"]);
  EXPECT_EQ(entry["init"]["dc"], 2);
}

// The relay's close reason reaches the session summary (and the debug
// line) escaped: it cannot start a line of its own or drive the terminal.
TEST_F(Socks5Uplink, RelayCloseReasonIsEscapedInTheSummary) {
  core::set_verbose_logging(true);
  // "a" CR LF "[WARN] b" ESC U+0085 0xFF
  worker_->control(R"({"mode":"close","closeReasonHex":"610d0a5b5741524e5d20621bc285ff"})");
  test::StderrCapture capture;
  client("--dst 149.154.167.51 --dc 2 --sizes 4");
  ASSERT_TRUE(sessions_ended());
  const std::string log = capture.text();
  if (!getenv("ZELPOR_TEST_VERBOSE")) core::set_verbose_logging(false);
  const std::string escaped = "a\\x0d\\x0a[WARN] b\\x1b\\u0085\xef\xbf\xbd";
  const auto summary = log.find("SOCKS5 session ended: DC2 (dst=" + std::string(kWorkerHost) + ")");
  ASSERT_NE(summary, std::string::npos) << log;
  EXPECT_NE(log.find(escaped, summary), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] Bridge WS downstream recv closed/error: "), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[WARN] b"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST_F(Socks5Uplink, AnycastSummaryNamesTheProxyDomain) {
  core::engine_settings().socks5_uplink_mode.store(1);
  // The client names DC 2 in its init but asks for DC 4's address: the
  // uplink's init carries DC 4 (media), the rest of it unchanged.
  test::StderrCapture capture;
  const json result = client("--dst 149.154.167.91 --dc 2 --sizes 4,8,1024");
  ASSERT_TRUE(result.value("ok", false)) << result.dump();
  edge_.reset();
  ASSERT_TRUE(sessions_ended());
  const std::string log = capture.text();
  edge_.emplace(kEdgeAddress);
  EXPECT_NE(log.find("SOCKS5 session ended: DC4 (media) (dst=kws4.edge.socks5.test)"), std::string::npos)
      << log;
}

TEST_F(Socks5Uplink, AnycastInitAndMessages) {
  core::engine_settings().socks5_uplink_mode.store(1);
  // The client always names DC 2 in its init; the address decides. DC 4
  // goes to its media side; DC 203 is carried as DC 2.
  struct Case {
    const char* dst;
    const char* host;
    int dc;
    bool media;
  } cases[] = {
      {"149.154.167.91", "kws4.edge.socks5.test", 4, true},
      {"91.105.192.100", "kws2.edge.socks5.test", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    edge_->control(R"({"clear":true})");
    drain_warm_pools();
    const json result = client(std::string("--dst ") + c.dst + " --dc 2 --sizes 4,8,1024");
    ASSERT_TRUE(result.value("ok", false)) << result.dump();
    const auto used = used_entries(edge_->log());
    ASSERT_EQ(used.size(), 1u) << edge_->log().dump();
    const json& entry = used[0];
    EXPECT_EQ(entry["host"], c.host);
    EXPECT_EQ(entry["path"], "/apiws");
    EXPECT_EQ(entry["init"]["dc"], c.dc);
    EXPECT_EQ(entry["init"]["media"], c.media);
    const std::string sent = result["initHex"];
    const std::string seen = entry["firstMessageHex"];
    ASSERT_EQ(seen.size(), 128u);
    EXPECT_EQ(seen.substr(0, 120), sent.substr(0, 120));  // bytes 0..60
    EXPECT_EQ(seen.substr(124), sent.substr(124));        // bytes 62, 63
    // The init alone, then one message per transport packet.
    EXPECT_EQ(entry["messages"], 4);
  }
  EXPECT_TRUE(used_entries(worker_->log()).empty());
}

// The Worker host also gets the fixed Cloudflare fallback addresses, which
// fail inside the test namespace after the Worker's 429: the 429 still
// decides the outcome.
TEST_F(Socks5Uplink, RateLimitedWorkerIsDialledOnceThenCoolsDown) {
  worker_->control(R"({"reject":{"match":"apiws","status":429,"retryAfter":30}})");
  test::StderrCapture capture;
  const json first = client("--dst 149.154.167.51 --dc 2 --sizes 4");
  EXPECT_FALSE(first.value("ok", true));
  const json second = client("--dst 149.154.167.51 --dc 2 --sizes 4");
  EXPECT_FALSE(second.value("ok", true));
  ASSERT_TRUE(sessions_ended());
  const std::string log = capture.text();
  size_t upgrades = 0;
  for (const auto& entry : worker_->log())
    if (entry["query"].contains("port") || entry["query"].value("dst", "") == "149.154.167.51") ++upgrades;
  EXPECT_EQ(upgrades, 1u) << worker_->log().dump();
  EXPECT_NE(log.find("[WARN] SOCKS5 custom worker worker.socks5.test fail: http 429"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN] SOCKS5 Worker upstream unavailable for DC2; suppressing direct unproxied TCP "
                     "fallback to protect connection"),
            std::string::npos)
      << log;
  cf::clear_cooldown(kWorkerHost, cf::CooldownScope::Socks5);
}

// ---- warm pools ------------------------------------------------------------------

std::map<std::string, int> upgrades_by_target(const json& log) {
  std::map<std::string, int> count;
  for (const auto& entry : log) {
    const json& q = entry["query"];
    count[q.value("dst", "") + " dc" + q.value("dc", "") + " m" + q.value("media", "")] += 1;
  }
  return count;
}

std::string status_json() {
  char* text = GetSocks5WarmPoolJson();
  std::string out = text ? text : "";
  FreeEngineString(text);
  return out;
}

TEST_F(Socks5Uplink, WarmPoolsFillServeRefillAndDrain) {
  worker_->control(R"({"clear":true})");
  start_warm_pools(kWorkerHost, server_->token());
  ASSERT_TRUE(wait_until([] { return warm_pool_status().ready_total == 12; })) << status_json();
  EXPECT_EQ(
      status_json(),
      R"({"ready_total":12,"target_total":12,"in_flight_total":0,"dc2_chat_ready":3,"dc2_chat_target":3,)"
      R"("dc2_media_ready":4,"dc2_media_target":4,"dc4_media_ready":4,"dc4_media_target":4})");
  const std::map<std::string, int> expected = {{"149.154.167.51 dc2 m0", 3},
                                               {"149.154.167.51 dc2 m1", 4},
                                               {"149.154.167.91 dc4 m1", 4},
                                               {"149.154.175.50 dc1 m0", 1}};
  EXPECT_EQ(upgrades_by_target(worker_->log()), expected);

  // A DC 2 session takes a parked socket; the pool is topped up again.
  const json result = client("--dst 149.154.167.51 --dc 2 --sizes 4,1024");
  ASSERT_TRUE(result.value("ok", false)) << result.dump();
  const json log = worker_->log();
  ASSERT_EQ(used_entries(log).size(), 1u);
  EXPECT_LT(used_entries(log)[0]["id"].get<int>(), 13);  // one of the first twelve
  EXPECT_TRUE(
      wait_until([&] { return worker_->log().size() == 13 && warm_pool_status().dc2_chat_ready == 3; }));

  // A mode change drains every pool; the relay sees the tunnels close.
  SetSocks5UplinkMode(1);
  EXPECT_EQ(warm_pool_status().ready_total, 0u);
  EXPECT_EQ(warm_pool_status().in_flight_total, 0u);
  EXPECT_TRUE(wait_until([&] {
    int closed = 0;
    for (const auto& entry : worker_->log()) closed += entry.value("closed", false) ? 1 : 0;
    return closed >= 12;
  }));
  SetSocks5UplinkMode(0);
}

TEST_F(Socks5Uplink, MaintenanceReplacesAgedSockets) {
  // Two parked sockets of DC 2: one past the 60 s limit and one within it.
  start_warm_pools(kWorkerHost, server_->token());
  ASSERT_TRUE(wait_until([] { return warm_pool_status().ready_total == 12; }));
  auto pool = warm_pool_entry(2, false);
  auto& runtime = core::engine_runtime();
  auto aged = runtime.block_on(take_warm_socket_for_host(pool, kWorkerHost, kTakeAgeLimit));
  auto fresh = runtime.block_on(take_warm_socket_for_host(pool, kWorkerHost, kTakeAgeLimit));
  ASSERT_TRUE(aged && fresh);
  drain_warm_pools();
  worker_->control(R"({"clear":true})");
  const auto now = rt::Clock::now();
  ASSERT_TRUE(pool->park({aged, kWorkerHost, now - 61s}, 3));
  ASSERT_TRUE(pool->park({fresh, kWorkerHost, now - 50s}, 3));

  // A session's take (45 s) would pass both over; maintenance keeps the
  // 50 s one, drops the aged one and tops the pool up to three again.
  rt::CancellationToken stop;
  rt::spawn_detached(core::engine_executor(), maintain_warm_pools(stop));
  EXPECT_TRUE(wait_until([&] { return aged->is_closed() || pool->ready() == 3; }));
  EXPECT_TRUE(wait_until([&] { return pool->ready() == 3; })) << pool->ready();
  EXPECT_FALSE(fresh->is_closed());
  EXPECT_EQ(upgrades_by_target(worker_->log())["149.154.167.51 dc2 m0"], 2);  // the two replacements
  stop.cancel();
}

TEST(Socks5WarmPool, InFlightNeverWrapsAfterADrain) {
  Socks5WarmPool pool;
  EXPECT_EQ(pool.start_missing_fills(3), 3u);
  std::vector<ws::WsStreamPtr> removed;
  pool.drain(removed);
  EXPECT_EQ(pool.in_flight(), 0u);
  for (int i = 0; i < 3; ++i) pool.fill_ended();
  EXPECT_EQ(pool.in_flight(), 0u);
  EXPECT_EQ(pool.start_missing_fills(1), 1u);
  pool.fill_ended();
  EXPECT_EQ(pool.in_flight(), 0u);
}

// A top-up never counts a parking fill's socket twice (parked and still
// coming), so every taken socket is replaced.
TEST(Socks5WarmPool, ATopUpRacingAParkingFillOwesEveryFill) {
  constexpr std::size_t kTarget = 2;
  Socks5WarmPool pool;
  const auto stream = test::sink_stream("pool.test");
  const std::string host = "w";
  const auto park = [&] { EXPECT_TRUE(pool.park({stream, host, rt::Clock::now()}, kTarget)); };
  const auto refill = [&] {
    for (uint64_t i = pool.start_missing_fills(kTarget); i > 0; --i) park();
  };
  refill();
  const test::TopUpRacer racer{
      .take_and_top_up =
          [&] {
            std::vector<ws::WsStreamPtr> unwanted;
            EXPECT_TRUE(pool.take_first(&host, kTakeAgeLimit, unwanted));
            return pool.start_missing_fills(kTarget);
          },
      .land = park,
      .whole = [&] { return pool.ready() == kTarget && pool.in_flight() == 0; },
      .refill = refill,
  };
  EXPECT_EQ(test::short_rounds_of_top_up_race(racer, 20000), 0);
}

TEST(Socks5WarmPool, TargetsAndStatusWhileTheWorkerIsDisabled) {
  struct Case {
    int dc;
    bool media;
    std::size_t target;
  } cases[] = {{2, false, 3}, {2, true, 4}, {4, true, 4}, {1, false, 1}, {4, false, 1}, {203, false, 1}};
  for (const auto& c : cases) EXPECT_EQ(warm_pool_target(c.dc, c.media), c.target) << c.dc << c.media;
  core::engine_settings().custom_worker_enabled.store(false);
  EXPECT_EQ(write_warm_pool_status_json(warm_pool_status()),
            R"({"ready_total":0,"target_total":0,"in_flight_total":0,"dc2_chat_ready":0,"dc2_chat_target":0,)"
            R"("dc2_media_ready":0,"dc2_media_target":0,"dc4_media_ready":0,"dc4_media_target":0})");
  core::engine_settings().custom_worker_enabled.store(true);
}

// ---- PySocks: CONNECT by IPv4, IPv6 and name through the passthrough -------------

TEST_F(Socks5Uplink, PySocksConnectsByIpv4Ipv6AndName) {
  core::socks5_credentials().set({"user", "pass"});
  const auto dir = std::filesystem::temp_directory_path() / ("socks5-py-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "page.txt") << "dual stack page\n";
  const int port = 21000 + getpid() % 9000;
  const pid_t web = start_process(
      {"python3", "-m", "http.server", std::to_string(port), "--bind", "::", "--directory", dir.string()});
  ASSERT_TRUE(wait_until([&] {
    return run_command("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
                       "/page.txt") == "200";
  }));
  for (const std::string host : {"127.0.0.1", "::1", "localhost"}) {
    const std::string script =
        "import socks\n"
        "s = socks.socksocket()\n"
        "s.set_proxy(socks.SOCKS5, '127.0.0.1', " +
        std::to_string(server_->port()) +
        ", rdns=True, username='user', password='pass')\n"
        "s.settimeout(10)\n"
        "s.connect(('" +
        host + "', " + std::to_string(port) +
        "))\n"
        "s.sendall(b'GET /page.txt HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n')\n"
        "data = b''\n"
        "while True:\n"
        "    chunk = s.recv(4096)\n"
        "    if not chunk: break\n"
        "    data += chunk\n"
        "print(data.split(b'\\r\\n\\r\\n', 1)[1].decode(), end='')\n";
    std::ofstream(dir / "client.py") << script;
    EXPECT_EQ(run_command("/usr/bin/python3 " + (dir / "client.py").string()), "dual stack page\n") << host;
  }
  core::socks5_credentials().set({});
  stop_process(web);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelpor::socks5
