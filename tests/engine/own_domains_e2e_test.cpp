// The built engine on the anycast CDN route without `--worker`, in both
// modes: the proxy domains are only those of the cache file, one a line.
// - One domain of the user's own (kws{N}.own-relay.test in
//   tests/fixtures/hosts, tests/relay/relay.js on port 80 of 127.0.0.96):
//   every client is relayed through it.
// - No list at all: every client is closed after the race's warning, and
//   nothing is looked up or dialled (the stand-in sees nothing).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mtproto/engine_process.h"
#include "relay/standins.h"
#include "support/wait_until.h"

namespace zelpor::engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Engine;

constexpr const char* kRelayAddress = "127.0.0.96";
constexpr const char* kOwnDomain = "own-relay.test";
constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr int kClients = 20;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class OwnDomains : public ::testing::TestWithParam<std::string> {
 protected:
  bool mtproto() const { return GetParam() == "mtproto"; }
  std::vector<std::string> engine_options() const {
    return mtproto() ? std::vector<std::string>{"--secret", std::string("dd") + kKey}
                     : std::vector<std::string>{};
  }
  // The race's warning for a DC 2 client of this mode.
  std::string warning() const {
    return "[WARN] [" + GetParam() + "] CF fallback DC2: all Anycast CDN domains unreachable\n";
  }

  // One DC 2 client (mtclient.js or s5client.js) while a thread keeps
  // reading the engine's standard error, so that the verbose engine never
  // blocks on a full pipe; the client's JSON line.
  std::string client(Engine& engine) {
    const std::string port = std::to_string(engine.port());
    const std::string command = mtproto() ? "node " + test::kRelayStandInDir + "/mtclient.js --port " + port +
                                                " --secret dd" + kKey + " --dc 2 --sizes 4,1024,65536"
                                          : std::string("node ") + ZELPOR_SOCKS5_CLIENT + " --port " + port +
                                                " --dst 149.154.167.51 --dc 2 --sizes 4,1024,65536";
    std::atomic<bool> done{false};
    std::thread pump([&] {
      while (!done) engine.process().drain_for(50ms);
    });
    // A client that gets no answer fails its row instead of holding the test.
    const std::string out = test::run_command("timeout 60 " + command + " 2>&1");
    done = true;
    pump.join();
    return out;
  }
  static bool ok(const std::string& out) { return out.find("\"ok\":true") != std::string::npos; }

  static json log_of(const test::RelayStandIn& relay) {
    const std::string text = relay.log();
    return json::parse(text.empty() ? "[]" : text);
  }
};

TEST_P(OwnDomains, OneCachedDomainCarriesEveryClient) {
  test::RelayStandIn relay(kRelayAddress);
  Engine engine(ZELPOR_PROXY_HOST, engine_options(), kOwnDomain, GetParam());
  ASSERT_TRUE(engine.ready()) << engine.process().err();
  EXPECT_TRUE(engine.process().wait_stderr(" CF: кеш доменов загружен (1 шт.)\n", 5s))
      << engine.process().err();

  for (int i = 0; i < kClients; ++i) {
    const std::string out = client(engine);
    EXPECT_TRUE(ok(out)) << "client " << i << ": " << out << "\n" << engine.process().err();
  }
  // Every tunnel, the standby and warm ones included, went to the user's
  // domain; twenty of them carried a client.
  int used = 0;
  for (const auto& e : log_of(relay)) {
    EXPECT_TRUE(e.value("host", "").ends_with(std::string(".") + kOwnDomain)) << e.dump();
    EXPECT_EQ(e.value("path", ""), "/apiws") << e.dump();
    if (e.value("messages", 0) > 0) ++used;
  }
  EXPECT_EQ(used, kClients) << log_of(relay).dump();
  const std::string& err = engine.process().err();
  if (mtproto()) {
    EXPECT_EQ(count_of(err, " DC2 connected via CDN: kws2.own-relay.test\n"), size_t{kClients}) << err;
  }
  EXPECT_EQ(count_of(err, "unreachable"), 0u) << err;
}

TEST_P(OwnDomains, NoListClosesEveryClientAfterTheWarningAndDialsNothing) {
  test::RelayStandIn relay(kRelayAddress);
  Engine engine(ZELPOR_PROXY_HOST, engine_options(), "", GetParam());
  ASSERT_TRUE(engine.ready()) << engine.process().err();

  for (int i = 1; i <= kClients; ++i) {
    const std::string out = client(engine);
    EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << "client " << i << ": " << out;
    EXPECT_TRUE(test::wait_until(
        [&] {
          engine.process().drain_for(20ms);
          return count_of(engine.process().err(), warning()) == static_cast<size_t>(i);
        },
        5s))
        << "client " << i << "\n"
        << engine.process().err();
  }
  engine.process().drain_for(200ms);
  const std::string& err = engine.process().err();
  // A lookup and a dial each write a debug line in verbose mode.
  for (const char* line : {"System resolver", "Happy Eyeballs", "race ok", "race fail",
                           "buffered standby socket", "acquired from", "connected via"})
    EXPECT_EQ(count_of(err, line), 0u) << line << "\n" << err;
  EXPECT_TRUE(log_of(relay).empty()) << log_of(relay).dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, OwnDomains, ::testing::Values("mtproto", "socks5"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace zelpor::engine
