#include "socks5/session.h"
#include "socks5/telegram.h"
#include "socks5/uplink.h"

#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/counters.h"
#include "core/state.h"
#include "socks5/handshake.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "support/fresh_engine.h"
#include "support/spawn.h"

namespace zelpor::socks5 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(TelegramTargets, DcAddressAndChoice) {
  // A media DC address given literally is used as it is.
  EXPECT_EQ(socks5_dc_address("149.154.167.151", 443, true, 2, true).host, "149.154.167.151");
  // A non-media DC address with a media init: the media table's entry.
  EXPECT_EQ(socks5_dc_address("149.154.167.51", 443, true, 2, true).host, "149.154.167.151");
  EXPECT_EQ(socks5_dc_address("t.me", 80, true, 2, false).host, "149.154.167.51");
  EXPECT_EQ(socks5_dc_address("t.me", 80, true, 2, false).port, 80);
  EXPECT_EQ(socks5_dc_address("::ffff:149.154.167.51", 443, false, 0, false).host, "149.154.167.51");
  std::vector<uint8_t> junk(64, 0x41);
  auto choice = choose_socks5_dc("t.me", junk);
  EXPECT_EQ(choice.dc, 2);
  EXPECT_FALSE(choice.is_media);
  EXPECT_FALSE(choice.transport);
  auto dc4 = choose_socks5_dc("149.154.167.91", junk);
  EXPECT_EQ(dc4.dc, 4);
  EXPECT_TRUE(dc4.is_media);  // DC 4 always goes to its media side
}

TEST(TelegramTargets, UplinkRoute) {
  using core::Socks5UplinkMode;
  EXPECT_EQ(choose_uplink_route(Socks5UplinkMode::Worker, "w.example"), UplinkRoute::Worker);
  EXPECT_EQ(choose_uplink_route(Socks5UplinkMode::AnycastCdn, "w.example"), UplinkRoute::Anycast);
  EXPECT_EQ(choose_uplink_route(Socks5UplinkMode::Worker, ""), UplinkRoute::Anycast);
  // No round-trip sample yet: the upper clamp.
  EXPECT_DOUBLE_EQ(worker_dial_timeout_secs(), 4.5);
}

// The engine's SOCKS5 sessions on a loopback port, for real clients.
class Socks5Server {
 public:
  Socks5Server() : acceptor_(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    rt::spawn_detached(runtime_.executor(), accept_loop());
  }
  ~Socks5Server() {
    token_.cancel();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Ends every session, as a stop of the proxy does.
  void stop_sessions() { token_.cancel(); }

 private:
  rt::Task<void> accept_loop() {
    for (;;) {
      tcp::socket client(runtime_.executor());
      auto [ec] = co_await acceptor_.async_accept(client, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      rt::spawn_detached(runtime_.executor(), handle_socks5_client(std::move(client), token_.child_token()));
    }
  }
  rt::Runtime runtime_{rt::RuntimeOptions{2}};
  tcp::acceptor acceptor_;
  rt::CancellationToken token_;
};

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

class Socks5Session : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("socks5-web-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "page.txt") << "hello through the passthrough\n";
    http_port_ = 20000 + getpid() % 10000;
    web_ = test::spawn_tied_to_test({"python3", "-m", "http.server", std::to_string(http_port_), "--bind",
                                     "127.0.0.1", "--directory", dir_.string()},
                                    null_fd_, null_fd_);
    for (int i = 0; i < 100; ++i) {
      if (run_command("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                      std::to_string(http_port_) + "/page.txt") == "200")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override {
    core::socks5_credentials().set({});
    kill(web_, SIGTERM);
    waitpid(web_, nullptr, 0);
    close(null_fd_);
    std::filesystem::remove_all(dir_);
  }
  std::string curl(const std::string& proxy) {
    return run_command("curl -s --max-time 10 -x " + proxy +
                       " http://127.0.0.1:" + std::to_string(http_port_) + "/page.txt");
  }
  std::filesystem::path dir_;
  int http_port_ = 0;
  int null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t web_ = -1;
  Socks5Server server_;
};

TEST_F(Socks5Session, CurlPassthroughNeedsCredentials) {
  core::socks5_credentials().set({"user", "pass"});
  const std::string port = std::to_string(server_.port());
  EXPECT_EQ(curl("socks5h://user:pass@127.0.0.1:" + port), "hello through the passthrough\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(curl("socks5h://user:wrong@127.0.0.1:" + port), "");
  core::socks5_credentials().set({});
  EXPECT_EQ(curl("socks5h://127.0.0.1:" + port), "");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] SOCKS5 auth rejected: credentials mismatch"), std::string::npos);
  EXPECT_NE(log.find("[WARN] SOCKS5 rejected unauthenticated non-Telegram passthrough to 127.0.0.1:" +
                     std::to_string(http_port_)),
            std::string::npos)
      << log;
}

std::vector<uint8_t> exchange(uint16_t port, const std::vector<uint8_t>& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(bytes));
  std::vector<uint8_t> out, buf(256);
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

// A client's target name (taken as UTF-8, U+FFFD for what is ill-formed)
// reaches the warning escaped.
TEST_F(Socks5Session, ClientTargetIsEscapedInTheWarning) {
  const std::string name = "a\r\n[WARN] b\x1b\xc2\x85\xff";
  std::vector<uint8_t> request = {5, 1, 0, 5, 1, 0, 3, static_cast<uint8_t>(name.size())};
  request.insert(request.end(), name.begin(), name.end());
  request.insert(request.end(), {0, 80});
  testing::internal::CaptureStderr();
  exchange(server_.port(), request);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] SOCKS5 rejected unauthenticated non-Telegram passthrough to "
                     "a\\x0d\\x0a[WARN] b\\x1b\\u0085\xef\xbf\xbd:80\n"),
            std::string::npos)
      << log;
}

TEST_F(Socks5Session, UdpAssociateRefusedAndHttpToDcAnswered400) {
  testing::internal::CaptureStderr();
  auto udp = exchange(server_.port(), {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(udp, (std::vector<uint8_t>{5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(log.find("[WARN] SOCKS5 UDP ASSOCIATE rejected early: active route does not support "
                     "UDP relay (prompting Telegram VoIP TCP TURN fallback)"),
            std::string::npos);

  const int64_t rejects = core::engine_counters().load(core::kHttpRejects);
  std::vector<uint8_t> request = {5, 1, 0, 5, 1, 0, 1, 149, 154, 167, 51, 0, 80};
  std::string get = "GET / HTTP/1.1\r\nHost: 149.154.167.51\r\nUser-Agent: test-client/1.0\r\n\r\n";
  request.insert(request.end(), get.begin(), get.end());
  auto answer = exchange(server_.port(), request);
  std::string expected_tail = "HTTP/1.1 400 Bad Request\r\n\r\n";
  std::vector<uint8_t> expected = {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), expected_tail.begin(), expected_tail.end());
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(core::engine_counters().load(core::kHttpRejects), rejects + 1);
}

TEST_F(Socks5Session, SilentClientIsClosedAfterTheHandshakeReadLimit) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server_.port()});
  const timeval guard{15, 0};  // the test's own bound, far beyond the limit
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  const auto start = std::chrono::steady_clock::now();
  uint8_t byte = 0;
  boost::system::error_code ec;
  const size_t n = s.read_some(asio::buffer(&byte, 1), ec);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_GE(waited, kHandshakeReadTimeout - std::chrono::milliseconds(100));
}

// A name server that takes every query and never answers, in front of this
// test process's resolver: the process moves into a mount namespace of its
// own (before any thread exists) and sees a resolv.conf naming it.
class SilentNameServer {
 public:
  SilentNameServer() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      throw std::runtime_error("mount namespace");
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.153", &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    conf_ = std::filesystem::temp_directory_path() / ("silent-resolv-" + std::to_string(getpid()));
    std::ofstream(conf_) << "nameserver 127.0.0.153\noptions timeout:4 attempts:1\n";
    if (mount(conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("bind resolv.conf");
  }
  ~SilentNameServer() {
    close(fd_);
    std::filesystem::remove(conf_);
  }
  bool query_seen(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }

 private:
  int fd_ = -1;
  std::filesystem::path conf_;
};

// A client authenticated for passthrough whose target's lookup never comes
// back: cancelling its session ends it at once, without waiting for the
// lookup.
TEST(Socks5Passthrough, CancelledSessionDoesNotWaitForTheLookup) {
  SilentNameServer dns;
  core::socks5_credentials().set({"user", "pass"});
  {
    Socks5Server server;
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    const std::string name = "silent.example";
    std::vector<uint8_t> hello = {5,
                                  1,
                                  2,
                                  1,
                                  4,
                                  'u',
                                  's',
                                  'e',
                                  'r',
                                  4,
                                  'p',
                                  'a',
                                  's',
                                  's',
                                  5,
                                  1,
                                  0,
                                  3,
                                  static_cast<uint8_t>(name.size())};
    hello.insert(hello.end(), name.begin(), name.end());
    hello.insert(hello.end(), {0, 80});
    asio::write(s, asio::buffer(hello));
    std::array<uint8_t, 4> replies{};
    asio::read(s, asio::buffer(replies));
    EXPECT_EQ(replies, (std::array<uint8_t, 4>{5, 2, 1, 0}));
    ASSERT_TRUE(dns.query_seen(5000));
    server.stop_sessions();
    // The session ends (the client reads end of stream) well before the
    // lookup would give up.
    pollfd p{s.native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "the session waited for the lookup";
    uint8_t byte = 0;
    boost::system::error_code ec;
    EXPECT_EQ(s.read_some(asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
  core::socks5_credentials().set({});
}

}  // namespace
}  // namespace zelpor::socks5
