// MTProto sessions end to end on loopback: a listener in the test spawns one
// session per client; the Worker and the data centre are played by
// tests/relay/relay.js and the clients by tests/relay/mtclient.js, which
// checks the data centre's echo byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cloudflare/cooldowns.h"
#include "core/settings.h"
#include "core/counters.h"
#include "core/settings.h"
#include "core/state.h"
#include "mtproto/proxy.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "support/stderr_capture.h"

extern char** environ;

namespace zelpor::mtproto {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
const std::string kRelayDir = ZELPOR_RELAY_TEST_DIR;

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Output of a shell command (the stand-ins are node scripts).
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

// The Worker and data-centre stand-in as a child process.
class RelayStandIn {
 public:
  RelayStandIn() : port_(free_port()) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string script = kRelayDir + "/relay.js";
    std::string port = std::to_string(port_);
    std::vector<char*> argv = {const_cast<char*>("node"), script.data(), const_cast<char*>("--port"), port.data(),
                               nullptr};
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start node");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[256];
    if (!std::fgets(line, sizeof line, out)) throw std::runtime_error("relay did not start");
    out_ = out;
  }
  ~RelayStandIn() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (out_) std::fclose(out_);
  }
  uint16_t port() const { return port_; }
  std::string log() { return run_command("curl -s http://127.0.0.1:" + std::to_string(port_) + "/_log"); }
  void control(const std::string& json) {
    run_command("curl -s -X POST --data '" + json + "' http://127.0.0.1:" + std::to_string(port_) + "/_control");
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

rt::Task<void> accept_clients(tcp::acceptor& acceptor, rt::CancellationToken shutdown) {
  auto ex = co_await rt::current_executor();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    rt::spawn_detached(ex, mtproto_session_task(std::move(socket), nullptr, shutdown));
  }
}

class SessionE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::mtproto_secret().write([](std::string& s) { s = kSecret; });
    core::engine_settings().tls_enabled.store(false);
    core::engine_settings().custom_worker_enabled.store(true);
    set_worker("127.0.0.1:" + std::to_string(relay.port()));
    cf::clear_cooldown(worker_host, cf::CooldownScope::Mtproto);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    listener = rt::spawn(runtime.executor(), accept_clients(acceptor, shutdown));
  }
  void TearDown() override {
    shutdown.cancel();
    listener.abort();
    runtime.block_on(listener.join());
  }
  void set_worker(const std::string& host) {
    worker_host = host;
    core::cf_proxy_state().write([&](core::CfProxyState& s) {
      s.custom_worker = host;
      s.custom_worker_copy = host;
    });
  }
  std::string client(const std::string& extra, const std::string& secret = std::string("dd") + kSecret) {
    return run_command("node " + kRelayDir + "/mtclient.js --port " + std::to_string(port) + " --secret " + secret +
                       " " + extra + " 2>&1");
  }

  RelayStandIn relay;
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 4}};
  tcp::acceptor acceptor{runtime.executor()};
  rt::CancellationToken shutdown;
  rt::JoinHandle<void> listener;
  std::string worker_host;
  uint16_t port = 0;
};

TEST_F(SessionE2eTest, TransportsCarryEveryPacketSizeBothWaysThroughTheWorker) {
  for (const char* transport : {"abridged", "intermediate", "padded"}) {
    const auto out = client(std::string("--transport ") + transport + " --sizes 1,4,1000,65536,1048576,4194304");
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
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: probe\r\nAccept: */*\r\nX-Pad: aaaa\r\n\r\n";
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
    co_return ec && n == 0;
  }());
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  EXPECT_EQ(counters.load(core::kConnectionsTotal), total_before + 1);
  EXPECT_EQ(counters.load(core::kActiveConns), active_before);
}

TEST_F(SessionE2eTest, WorkerRateLimitGivesTheWarningAndTheCounter) {
  relay.control("{\"reject\":{\"match\":\"apiws\",\"status\":429,\"retryAfter\":30}}");
  const auto before = core::engine_counters().load(core::kMtproto429Hits);
  test::StderrCapture capture;
  const auto out = client("--transport intermediate --sizes 4");
  const auto text = capture.text();
  relay.control("{\"reject\":null}");
  cf::clear_cooldown(worker_host, cf::CooldownScope::Mtproto);
  EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << out;
  EXPECT_NE(text.find("[WARN] MTProto Worker fail " + worker_host + ": http 429, Vorandel Anycast SDN is disabled in worker mode"),
            std::string::npos)
      << text;
  EXPECT_EQ(core::engine_counters().load(core::kMtproto429Hits), before + 1);
}

}  // namespace
}  // namespace zelpor::mtproto
