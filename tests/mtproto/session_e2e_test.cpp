// MTProto sessions end to end on loopback: a listener in the test spawns one
// session per client; the Worker and the data centre are played by
// tests/relay/relay.js and the clients by tests/relay/mtclient.js, which
// checks the data centre's echo byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "cloudflare/cooldowns.h"
#include "core/settings.h"
#include "core/counters.h"
#include "core/settings.h"
#include "core/state.h"
#include "mtproto/proxy.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "relay/standins.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"
#include "support/fresh_engine.h"

namespace zelpor::mtproto {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

// The stand-in's own loopback address and the name tests/fixtures/hosts
// gives it.
constexpr const char* kRelayAddress = "127.0.0.72";
constexpr const char* kWorkerHost = "session.e2e.test";

// Sessions get the pool `pool` holds when they are accepted (none by default).
rt::Task<void> accept_clients(tcp::acceptor& acceptor, rt::TaskSet& sessions, const WsPoolPtr& pool,
                              rt::CancellationToken shutdown) {
  for (;;) {
    auto outcome = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto& [ec, socket] = outcome;
    if (ec) co_return;
    sessions.spawn(mtproto_session_task(std::move(socket), pool, shutdown, sessions.spawner()));
  }
}

// mtclient.js holding its sessions open, idle, until end().
class HeldClients {
 public:
  HeldClients(uint16_t port, const std::string& secret, const std::string& extra) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    std::vector<std::string> argv = {
        "node", test::kRelayStandInDir + "/mtclient.js", "--port", std::to_string(port), "--secret", secret};
    std::istringstream words(extra);
    for (std::string word; words >> word;) argv.push_back(word);
    pid_ = test::spawn_tied_to_test(argv, fds[1]);
    ::close(fds[1]);
  }
  ~HeldClients() {
    end();
    if (read_end_ >= 0) ::close(read_end_);
  }
  HeldClients(const HeldClients&) = delete;
  HeldClients& operator=(const HeldClients&) = delete;

  // The client's first line, once every session is open (empty after 20 s).
  std::string line() {
    std::string text;
    char c;
    pollfd readable{read_end_, POLLIN, 0};
    while (::poll(&readable, 1, 20000) > 0 && ::read(read_end_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // Ends the client, and with it its sessions.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int read_end_ = -1;
  pid_t pid_ = -1;
};

class SessionE2eTest : public test::FreshEngine {
 protected:
  static void SetUpTestSuite() {
    certs = new test::RelayCertificates(test::RelayCertificates::make({kWorkerHost}));
    setenv("SSL_CERT_FILE", certs->ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    certs->remove();
    delete certs;
    certs = nullptr;
  }
  static inline test::RelayCertificates* certs = nullptr;

  void SetUp() override {
    FreshEngine::SetUp();
    core::mtproto_secret().write([](std::string& s) { s = kSecret; });
    core::engine_settings().tls_enabled.store(false);
    core::engine_settings().custom_worker_enabled.store(true);
    set_worker(kWorkerHost);
    cf::clear_cooldown(worker_host, cf::CooldownScope::Mtproto);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    listener = rt::spawn(runtime.executor(), accept_clients(acceptor, sessions, pool, shutdown));
  }
  void TearDown() override {
    shutdown.cancel();
    listener.abort();
    runtime.block_on(listener.join());
    // Every session ends on the shutdown; let them go before the runtime.
    EXPECT_TRUE(runtime.block_on(sessions.join_all(std::chrono::seconds(10))));
    if (pool) {
      // The pool's fills end on the shutdown; let them go before the runtime.
      close_ws_pool(*pool);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (pool.use_count() > 1 && std::chrono::steady_clock::now() < until)
        runtime.block_on(rt::sleep_for(std::chrono::milliseconds(20)));
      EXPECT_EQ(pool.use_count(), 1);
    }
    runtime.block_on(rt::sleep_for(std::chrono::milliseconds(200)));
  }
  // Sessions seated on all loops together.
  unsigned seated_sessions() {
    unsigned total = 0;
    for (const auto& seats : runtime.seats()) total += seats.sessions;
    return total;
  }
  // Sessions seated on each loop, for a failure's message.
  std::string seated() {
    std::ostringstream text;
    text << "sessions per loop:";
    for (const auto& seats : runtime.seats()) text << ' ' << seats.sessions;
    return text.str();
  }
  void set_worker(const std::string& host) {
    worker_host = host;
    core::cf_proxy_state().write([&](core::CfProxyState& s) {
      s.custom_worker = host;
      s.custom_worker_copy = host;
    });
  }
  std::string client(const std::string& extra, const std::string& secret = std::string("dd") + kSecret) {
    return test::run_mtclient(port, secret, extra);
  }

  test::RelayStandIn relay{kRelayAddress, certs};
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 4}};
  tcp::acceptor acceptor{runtime.executor()};
  rt::CancellationToken shutdown;
  rt::TaskSet sessions{runtime.executor()};
  rt::JoinHandle<void> listener;
  WsPoolPtr pool;
  std::string worker_host;
  uint16_t port = 0;
};

TEST_F(SessionE2eTest, TransportsCarryEveryPacketSizeBothWaysThroughTheWorker) {
  for (const char* transport : {"abridged", "intermediate", "padded"}) {
    const auto out =
        client(std::string("--transport ") + transport + " --sizes 1,4,1000,65536,1048576,4194304");
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << transport << ": " << out;
  }
}

TEST_F(SessionE2eTest, FakeTlsClientWithAnEeSecretIsRelayed) {
  core::engine_settings().tls_enabled.store(true);
  // "ee", the key, then the host name the client names ("localhost").
  const auto out = client("--transport padded --sizes 1,100,40000,1048576 --parallel 4",
                          std::string("ee") + kSecret + "6c6f63616c686f7374");
  core::engine_settings().tls_enabled.store(false);
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
}

// Opening bytes that have arrived are taken at once and the rest is
// waited for: an init in pieces, split inside its first five bytes or
// after them, is read whole.
TEST_F(SessionE2eTest, InitInPiecesIsReadWhole) {
  for (const char* pieces : {"1", "3,30", "5", "20,20,20"}) {
    const auto out = client(std::string("--transport intermediate --sizes 4,1000 --init-pieces ") + pieces);
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << pieces << ": " << out;
  }
}

TEST_F(SessionE2eTest, ParallelClientsAreRelayedIndependently) {
  const auto out = client("--transport intermediate --sizes 4,4096,262144 --parallel 24");
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
}

TEST_F(SessionE2eTest, MediaDc203ReachesTheWorkerAsDc2Media) {
  relay.control("{\"clear\":true}");
  const auto out = client("--transport intermediate --dc 203 --media 1 --sizes 4,100");
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  const auto log = relay.log();
  EXPECT_NE(log.find("\"dc\":\"2\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"media\":\"1\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"dc\":\"203\""), std::string::npos) << log;
}

TEST_F(SessionE2eTest, HttpProbeGetsTheExact404) {
  const auto before = core::engine_counters().load(core::kHttpRejects);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: probe\r\nAccept: */*\r\nX-Pad: aaaa\r\n\r\n";
  ASSERT_GE(request.size(), 64u);
  const auto answer = runtime.block_on([&]() -> rt::Task<std::string> {
    tcp::socket s(co_await rt::current_executor());
    auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                          asio::as_tuple(asio::use_awaitable));
    if (cec) co_return "connect failed";
    co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    std::string got;
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      got.append(buf, n);
    }
    co_return got;
  }());
  EXPECT_EQ(answer, "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(core::engine_counters().load(core::kHttpRejects), before + 1);
}

TEST_F(SessionE2eTest, SilentClientIsClosedAfterTheOpeningLimit) {
  auto& counters = core::engine_counters();
  const auto total_before = counters.load(core::kConnectionsTotal);
  const auto active_before = counters.load(core::kActiveConns);
  const auto started = std::chrono::steady_clock::now();
  const bool closed = runtime.block_on([&]() -> rt::Task<bool> {
    tcp::socket s(co_await rt::current_executor());
    auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                          asio::as_tuple(asio::use_awaitable));
    if (cec) co_return false;
    char byte;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec&& n == 0;
  }());
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  EXPECT_EQ(counters.load(core::kConnectionsTotal), total_before + 1);
  EXPECT_EQ(counters.load(core::kActiveConns), active_before);
}

TEST_F(SessionE2eTest, WorkerRateLimitGivesTheWarningAndTheCounter) {
  // The Worker's name also takes the Cloudflare fallback addresses, which
  // fail at once here: the answer comes late so that it is the dial's error.
  relay.control("{\"reject\":{\"match\":\"apiws\",\"status\":429,\"retryAfter\":30,\"delayMs\":1500}}");
  const auto before = core::engine_counters().load(core::kMtproto429Hits);
  test::StderrCapture capture;
  const auto out = client("--transport intermediate --sizes 4");
  const auto text = capture.text();
  relay.control("{\"reject\":null}");
  cf::clear_cooldown(worker_host, cf::CooldownScope::Mtproto);
  EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << out;
  EXPECT_NE(text.find("[WARN] MTProto Worker fail " + worker_host +
                      ": http 429, Vorandel Anycast SDN is disabled in worker mode"),
            std::string::npos)
      << text;
  EXPECT_EQ(core::engine_counters().load(core::kMtproto429Hits), before + 1);
}

// Every accepted init counts twice as demand for its target, and the
// relay's first uplink data once as useful; a later client of the target
// then takes a standby tunnel the first one's top-up parked.
TEST_F(SessionE2eTest, SessionsRecordDemandTheRelayBumpsItAndTheNextClientTakesAStandbyTunnel) {
  pool = new_ws_pool_state(shutdown, runtime.executor());
  const auto first = client("--transport intermediate --dc 4 --sizes 4,100");
  EXPECT_NE(first.find("\"ok\":true"), std::string::npos) << first;
  auto demand_of = [&] {
    std::shared_lock lock(pool->demand_lock);
    return pool->demand.at(frontend::DcTarget{4, false});
  };
  EXPECT_EQ(demand_of().count, 2u);
  EXPECT_EQ(demand_of().useful, 1u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ws_pool_entry(*pool, 4, false)->ready() < 2 && std::chrono::steady_clock::now() < until)
    runtime.block_on(rt::sleep_for(std::chrono::milliseconds(20)));
  ASSERT_EQ(ws_pool_entry(*pool, 4, false)->ready(), 2u);
  const auto hits = core::engine_counters().load(core::kPoolHits);
  test::StderrCapture capture;
  const auto second = client("--transport intermediate --dc 4 --sizes 4,100");
  const auto text = capture.text();
  EXPECT_NE(second.find("\"ok\":true"), std::string::npos) << second;
  EXPECT_NE(
      text.find(std::string(" DC4 acquired from WsPool Worker socket pool (0 ms): ") + kWorkerHost + "\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(core::engine_counters().load(core::kPoolHits), hits + 1);
  EXPECT_EQ(demand_of().count, 4u);
  EXPECT_EQ(demand_of().useful, 2u);
}

// Standby tunnels are spread over the loops, and a session moves to the
// loop of the tunnel it is about to take: sessions accepted on one loop
// relay through pooled tunnels of any loop, FakeTLS ones included.
TEST_F(SessionE2eTest, SessionsRelayThroughStandbyTunnelsWhateverLoopServesThem) {
  pool = new_ws_pool_state(shutdown, runtime.executor());
  const auto first = client("--transport intermediate --dc 4 --sizes 4");
  ASSERT_NE(first.find("\"ok\":true"), std::string::npos) << first;
  struct Case {
    const char* args;
    bool faketls;
  };
  const std::vector<Case> cases = {
      {"--transport intermediate --dc 4 --sizes 4,100,65536", false},
      {"--transport abridged --dc 4 --sizes 1,1000", false},
      {"--transport padded --dc 4 --sizes 4,40000", true},
      {"--transport intermediate --dc 4 --sizes 4,4096,1048576", false},
      {"--transport padded --dc 4 --sizes 100,262144", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The previous take's top-up has parked its tunnel.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ws_pool_entry(*pool, 4, false)->ready() < 2 && std::chrono::steady_clock::now() < until)
      runtime.block_on(rt::sleep_for(std::chrono::milliseconds(20)));
    ASSERT_EQ(ws_pool_entry(*pool, 4, false)->ready(), 2u);
    const auto hits = core::engine_counters().load(core::kPoolHits);
    core::engine_settings().tls_enabled.store(c.faketls);
    // FakeTLS: "ee", the key, then the host name the client names ("localhost").
    const auto out =
        c.faketls ? client(c.args, std::string("ee") + kSecret + "6c6f63616c686f7374") : client(c.args);
    core::engine_settings().tls_enabled.store(false);
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    EXPECT_EQ(core::engine_counters().load(core::kPoolHits), hits + 1);
  }
}

// Sessions that relay at the same time spread evenly over the loops,
// whether they take standby tunnels or dial their own, and leave no seat
// behind when they end (their client resets its connections, so that none
// waits half-closed for its uplink).
TEST_F(SessionE2eTest, SessionsSpreadEvenlyOverTheLoops) {
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "with standby tunnels" : "without a pool");
    const std::string secret = std::string("dd") + kSecret;
    if (pooled) {
      // A session to DC 4 whose uplink delivers data: standby tunnels follow.
      pool = new_ws_pool_state(shutdown, runtime.executor());
      HeldClients first(port, secret, "--dc 4 --vanish 1 --hold 1");
      ASSERT_NE(first.line().find("\"held\":1"), std::string::npos);
      first.end();
      ASSERT_TRUE(test::wait_until([&] { return ws_pool_entry(*pool, 4, false)->ready() == 2; }, 5s));
    }
    constexpr unsigned kSessions = 8;
    HeldClients held(port, secret, "--dc 4 --vanish 1 --hold " + std::to_string(kSessions));
    ASSERT_NE(held.line().find("\"held\":8"), std::string::npos) << held.line();
    for (const auto& seats : runtime.seats())
      EXPECT_EQ(seats.sessions, kSessions / runtime.workers()) << seated();
    held.end();
    EXPECT_TRUE(test::wait_until([&] { return seated_sessions() == 0; }, 5s)) << seated();
  }
}

// A relay whose client ended its input (it waits for the uplink's last
// bytes) no longer counts on its loop, though it lives on.
TEST_F(SessionE2eTest, RelaysWhoseClientEndedItsInputGiveTheirSeatsUp) {
  HeldClients held(port, std::string("dd") + kSecret, "--dc 4 --hold 4");
  ASSERT_NE(held.line().find("\"held\":4"), std::string::npos);
  EXPECT_EQ(seated_sessions(), 4u);
  held.end();  // closes its sockets: each relay is half-closed
  EXPECT_TRUE(test::wait_until([&] { return seated_sessions() == 0; }, 5s)) << seated();
  EXPECT_EQ(sessions.size(), 4u) << "the half-closed relays live on";
}

// A DC number the tables do not know is relayed, but opens no standby
// tunnels and records no demand.
TEST_F(SessionE2eTest, UnknownDcIsRelayedWithoutThePool) {
  pool = new_ws_pool_state(shutdown, runtime.executor());
  const auto reply = client("--transport intermediate --dc 77 --sizes 4,100");
  EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  runtime.block_on(rt::sleep_for(std::chrono::milliseconds(500)));
  {
    std::shared_lock lock(pool->demand_lock);
    EXPECT_TRUE(pool->demand.empty());
  }
  {
    std::shared_lock lock(pool->standby_lock);
    EXPECT_TRUE(pool->standby.empty());
  }
  const auto upgrades = nlohmann::json::parse(relay.log());
  ASSERT_EQ(upgrades.size(), 1u) << relay.log();
  EXPECT_EQ(upgrades[0]["query"].value("dc", ""), "77");
}

}  // namespace
}  // namespace zelpor::mtproto
