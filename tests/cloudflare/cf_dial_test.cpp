// The budgeted Cloudflare dial and Cloudflare host resolution, against
// loopback relays (tests/relay/relay.js on port 80 of 127.0.0.6x, named in
// tests/fixtures/hosts) and scripted lookups.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cloudflare/cooldowns.h"
#include "cloudflare/dial.h"
#include "cloudflare/learned_state.h"
#include "cloudflare/resolve.h"
#include "core/counters.h"
#include "core/tls_stats.h"
#include "core/generations.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/state.h"
#include "runtime/time.h"
#include "support/spawn.h"
#include "test_https.h"
#include "ws/send.h"

namespace zelpor::cf {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::make_address;

// Wraps the result in an optional, which can be default-constructed even where T can't. The
// completion handler of co_spawn is handed a value even when the task throws, and an empty
// optional can serve as that value.
template <class T>
rt::Task<std::optional<T>> optional_of(rt::Task<T> task) {
  co_return co_await std::move(task);
}

// Like every engine task, the test's task runs on a strand of its own.
rt::Executor test_strand() { return asio::make_strand(core::engine_executor()); }

// Spawns the task on a fresh strand and blocks the calling thread until it ends, so call it from
// the test's own thread and not from code running on the engine. An exception thrown by the task
// comes out of here.
template <class T>
T run(rt::Task<T> task) {
  auto future = asio::co_spawn(test_strand(), optional_of(std::move(task)), asio::use_future);
  // The optional is filled whenever this dereference is reached: a task that throws makes get()
  // rethrow first.
  return std::move(*future.get());
}
void run(rt::Task<void> task) { asio::co_spawn(test_strand(), std::move(task), asio::use_future).get(); }

// relay.js on port 80 of one loopback address; ended with the test.
class Relay {
 public:
  // Starts node with the relay script and returns once the script has printed its ready line, so a
  // dial made after construction finds the port open. Words in extra go to the end of the command
  // line, as the TLS test does with its port and certificate.
  explicit Relay(const std::string& bind, std::vector<std::string> extra = {}) : bind_(bind) {
    const std::string script = std::string(ZELPOR_TEST_SOURCE_DIR) + "/../relay/relay.js";
    int fds[2];
    // Close-on-exec keeps these two descriptors from leaking into other programs the test process
    // starts, such as curl and openssl.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> words{"node", script, "--port", "80", "--bind", bind};
    words.insert(words.end(), extra.begin(), extra.end());
    pid_ = test::spawn_tied_to_test(std::move(words), fds[1]);
    // The parent must give up its copy of the write end. Otherwise a relay that dies before
    // printing would never produce end-of-file, and the read below would block forever.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256] = {};
    // Blocks until one line or end-of-file arrives. End-of-file means the relay ended without a
    // word and counts as not ready.
    const bool ready =
        fgets(line, sizeof line, out) != nullptr && std::string(line).starts_with("relay ready");
    fclose(out);
    if (!ready) throw std::runtime_error("relay did not start");
  }
  // Waits after the signal, so that the process is reaped and its port is free again by the time
  // the test ends.
  ~Relay() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // A plain HTTP exchange with the relay's control side.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = "") const {
    // The command passes through the shell with the body between single quotes, so the body must
    // contain no single quote. When curl fails or hits its 5 second limit the result is whatever
    // was printed, often an empty string, and a search in it then fails the caller's check.
    const std::string cmd = "curl -s --max-time 5 -X " + method + " http://" + bind_ + ":80" + path +
                            (body.empty() ? "" : " -d '" + body + "'");
    std::string result;
    FILE* pipe = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.append(buf, n);
    pclose(pipe);
    return result;
  }

 private:
  std::string bind_;
  pid_t pid_ = -1;
};

// A lookup that answers from a script, optionally doing something while it
// answers.
class ScriptedLookup final : public net::SystemLookup {
 public:
  // An empty list makes the lookup report failure (nullopt) instead of an empty answer.
  std::vector<boost::asio::ip::tcp::endpoint> answer;
  std::chrono::milliseconds delay{0};
  // Runs inside the lookup, before the delay and the answer, which lets a test change engine state
  // at a known point in the middle of a dial.
  std::function<void()> during;
  // Atomic because lookups run on engine threads while the test thread reads the count.
  std::atomic<int> calls{0};

  // Ignores the name it is asked for, so one script answers for whatever host the test uses. The
  // call is counted first, so lookups that are slow or fail count too.
  rt::Task<std::optional<std::vector<boost::asio::ip::tcp::endpoint>>> lookup(std::string) override {
    ++calls;
    if (during) during();
    if (delay.count() > 0) co_await rt::sleep_for(delay);
    if (answer.empty()) co_return std::nullopt;
    co_return answer;
  }
};

class CfDialTest : public ::testing::Test {
 protected:
  // Host memory, settings and proxy state belong to the whole process, so each test starts by
  // resetting them. A winner or resolution remembered by an earlier test could otherwise steer the
  // dial or spare the lookup being counted. With TLS off the dial goes to port 80, where the relay
  // listens.
  void SetUp() override {
    // The variable counts when it is merely set, even to an empty value.
    if (getenv("CF_DIAL_VERBOSE")) core::set_verbose_logging(true);
    learned_state().clear_host_memory();
    core::engine_settings().tls_enabled.store(false);
    core::cf_proxy_state().write([](core::CfProxyState& s) { s.custom_worker.clear(); });
  }
  // The scripted lookup was a local of the test body, so the engine must not keep its pointer into
  // the next test.
  void TearDown() override {
    set_cf_system_lookup(nullptr);
    core::cf_proxy_state().write([](core::CfProxyState& s) { s.custom_worker.clear(); });
    learned_state().clear_host_memory();
  }
  // Polls the dial budget until no dial is active and no user flow waits, for up to 200 rounds of
  // 10 ms, about 2 seconds.
  static net::DialBudgetStatus settled_budget() {
    // The slot comes back from a small task; wait until it has run.
    for (int i = 0; i < 200; ++i) {
      auto status = run(net::dial_budget_snapshot());
      if (status.active_total == 0 && status.waiting_user == 0) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On running out of rounds it returns the current state instead of failing, so the caller's
    // own check reports the slot that is still held.
    return run(net::dial_budget_snapshot());
  }
};

// Covers the whole successful path: dial, upgrade, remembered winner, close and return of the
// budget slot. The empty path argument must reach the relay as /apiws.
TEST_F(CfDialTest, WorkerDialSucceedsAndRemembersItsWinner) {
  Relay relay("127.0.0.61");
  core::cf_proxy_state().write([](core::CfProxyState& s) { s.custom_worker = "worker.cfdial.test"; });
  auto outcome =
      run(dial_cf_budgeted("worker.cfdial.test", "", 10.0, std::nullopt, net::DialFlowClass::UserFlow));
  ASSERT_TRUE(outcome.ok()) << ws::uplink_error_reason(outcome.error());
  EXPECT_EQ(outcome.value().ip, "127.0.0.61");
  // Asks with a capital letter and a trailing dot on purpose: the winner must be found however the
  // host name is written.
  const auto winner = sticky_winner("Worker.cfdial.test.");
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, SocketAddress(make_address("127.0.0.61"), 80));
  EXPECT_NE(relay.control("GET", "/_log").find("\"path\":\"/apiws\""), std::string::npos);
  run(ws::ws_close_gracefully(outcome.value().stream));
  EXPECT_EQ(settled_budget().active_user, 0u);
}

// A certificate for one test host, signed by the CA the engine trusts in
// this process (made by the shared HTTPS test server).
std::pair<std::string, std::string> certificate_for(const std::string& host) {
  // Uses the directory of the shared server because ca.pem and ca.key lie there. A certificate
  // from another CA would fail verification in the dial.
  const auto dir = test::shared_test_https_server().dir();
  const std::string key = (dir / (host + ".key")).string(), pem = (dir / (host + ".pem")).string();
  const std::string ext = (dir / (host + ".cnf")).string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:" << host << "\n";
  // The commands name the CA files and the request file relative to this directory.
  const std::string cd = "cd '" + dir.string() + "' && ";
  // Order matters: the first command makes the key and the signing request, the second turns that
  // request into a certificate signed by the CA.
  const std::string commands[] = {
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + key + "' -out '" +
          host + ".csr' -subj /CN=" + host,
      "openssl x509 -req -in '" + host + ".csr' -CA ca.pem -CAkey ca.key -CAcreateserial -out '" + pem +
          "' -days 2 -extfile '" + ext + "'",
  };
  for (const auto& c : commands)
    if (std::system((cd + c + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl: " + c);
  return {pem, key};
}

TEST_F(CfDialTest, WorkerDialOverTlsVerifiesTheRelayAndRemembersItsWinner) {
  const auto [pem, key] = certificate_for("tls.cfdial.test");
  // The relay still listens on port 80 as well, and control() keeps using that plain port while
  // the dial goes to 443.
  Relay relay("127.0.0.64", {"--tls-port", "443", "--cert", pem, "--key", key});
  core::engine_settings().tls_enabled.store(true);
  core::cf_proxy_state().write([](core::CfProxyState& s) { s.custom_worker = "tls.cfdial.test"; });
  auto outcome =
      run(dial_cf_budgeted("tls.cfdial.test", "", 10.0, std::nullopt, net::DialFlowClass::UserFlow));
  // Switched off before the first ASSERT, since a failing ASSERT leaves the test at once and would
  // skip a later reset.
  core::engine_settings().tls_enabled.store(false);
  ASSERT_TRUE(outcome.ok()) << ws::uplink_error_reason(outcome.error());
  EXPECT_EQ(outcome.value().ip, "127.0.0.64");
  const auto winner = sticky_winner("tls.cfdial.test");
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, SocketAddress(make_address("127.0.0.64"), 443));
  std::optional<core::TlsHostStats> stats;
  for (auto& h : core::tls_observability_status().hosts)
    if (h.hostname == "tls.cfdial.test") stats = h;
  ASSERT_TRUE(stats.has_value());
  // An absolute count, not a difference, so no other test in this process may dial this host name
  // over TLS.
  EXPECT_EQ(stats->full_handshakes, 1u);
  EXPECT_NE(relay.control("GET", "/_log").find("\"tls\":true"), std::string::npos)
      << relay.control("GET", "/_log");
  run(ws::ws_close_gracefully(outcome.value().stream));
  EXPECT_EQ(settled_budget().active_user, 0u);
}

TEST_F(CfDialTest, RateLimitedUpgradePutsTheHostInCooldown) {
  Relay relay("127.0.0.62");
  // The rule matches on text found in the dialed host name, so the upgrade is answered with 429
  // and a Retry-After of 30.
  relay.control("POST", "/_control", R"({"reject":{"match":"limited","status":429,"retryAfter":30}})");
  // The counter runs for the whole process, so the test compares with its starting value. It is
  // read before the dial, so the final check also shows that the dial itself adds nothing and
  // record_rate_limit adds one.
  const int64_t hits_before = core::engine_counters().load(core::kMtproto429Hits);
  auto outcome = run(
      dial_cf_budgeted("limited.cfdial.test", "/apiws", 10.0, std::nullopt, net::DialFlowClass::UserFlow));
  ASSERT_FALSE(outcome.ok());
  const ws::WsHandshakeError* rejected = outcome.error().as_handshake();
  ASSERT_NE(rejected, nullptr) << ws::uplink_error_reason(outcome.error());
  EXPECT_EQ(rejected->status_code, 429);
  // The TCP connection did succeed here, but an address becomes the remembered winner only once
  // the upgrade is accepted.
  EXPECT_FALSE(sticky_winner("limited.cfdial.test").has_value());

  // What the front ends do with such a failure.
  const UpgradeRejection rejection = upgrade_rejection_of(*rejected);
  record_rate_limit("limited.cfdial.test", CooldownScope::Mtproto, &rejection);
  const auto left = cooldown_remaining("limited.cfdial.test", CooldownScope::Mtproto);
  // The window shows that the header was used: without it a first strike would hold the host for
  // 45 seconds, above the upper bound. The 5 seconds of slack allow for a slow run.
  EXPECT_GT(left, std::chrono::seconds(25));
  EXPECT_LE(left, std::chrono::seconds(30));
  EXPECT_EQ(core::engine_counters().load(core::kMtproto429Hits), hits_before + 1);
  clear_cooldown("limited.cfdial.test", CooldownScope::Mtproto);
  EXPECT_EQ(settled_budget().active_user, 0u);
}

TEST_F(CfDialTest, GenerationChangeDuringTheDialCancelsAndClosesTheWonStream) {
  Relay relay("127.0.0.63");
  ScriptedLookup lookup;
  lookup.answer = {{make_address("127.0.0.63"), 80}};
  // Moves the network generation while the dial is resolving its host, so the stream won
  // afterwards belongs to a network that is no longer current.
  lookup.during = [] { core::bump_network_generation(); };
  set_cf_system_lookup(&lookup);
  auto outcome =
      run(dial_cf_budgeted("moving.cfdial.test", "", 10.0, std::nullopt, net::DialFlowClass::UserFlow));
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is_canceled()) << ws::uplink_error_reason(outcome.error());
  EXPECT_FALSE(sticky_winner("moving.cfdial.test").has_value());
  // The relay saw the upgrade and then the tunnel closed.
  bool closed = false;
  // The relay may log the close after the dial has returned, so the log is polled, with pauses
  // adding up to 5 seconds. The relay was started for this test, so a closed entry can't stem from
  // another one.
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = relay.control("GET", "/_log").find("\"closed\":true") != std::string::npos;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(settled_budget().active_user, 0u);
}

// No time is measured. That the failure is neither a timeout nor a cancellation shows that the
// dial gave up by itself before its limit of 30.0.
TEST_F(CfDialTest, UnresolvableNameFailsWithoutWaitingForTheDeadline) {
  auto outcome =
      run(dial_cf_budgeted("nowhere.cfdial.test", "", 30.0, std::nullopt, net::DialFlowClass::Background));
  ASSERT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.error().is_timeout()) << ws::uplink_error_reason(outcome.error());
  EXPECT_FALSE(outcome.error().is_canceled());
}

TEST_F(CfDialTest, FiredTokenFailsBeforeTheBudgetIsTouched) {
  rt::CancellationToken token;
  token.cancel();
  // Compared directly with the state after the dial, without settled_budget(), because a dial
  // refused this early must not take a slot even for a moment.
  const auto before = run(net::dial_budget_snapshot());
  auto outcome = run(dial_cf_budgeted("worker.cfdial.test", "", 1.0, token, net::DialFlowClass::UserFlow));
  ASSERT_FALSE(outcome.ok());
  ASSERT_NE(outcome.error().other_text(), nullptr);
  EXPECT_EQ(*outcome.error().other_text(),
            "Cloudflare dial budget closed: dial budget acquisition cancelled");
  EXPECT_EQ(run(net::dial_budget_snapshot()), before);
}

// ---- Resolution ----

TEST_F(CfDialTest, ResolutionAddsFallbacksOnlyForCloudflareHostsAndWhenTheLookupFails) {
  struct Case {
    const char* host;
    bool answers;
    bool expect_fallbacks_appended;
    bool expect_fallbacks_only;
  };
  // In order: a plain host with an answer gets that answer alone, a Cloudflare host gets its
  // answer plus the fallbacks, and a failed lookup gets the fallbacks alone.
  const Case cases[] = {
      {"plain.cfdial.test", true, false, false},
      {"relay.workers.dev", true, true, false},
      {"plain-failed.cfdial.test", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    learned_state().clear_host_memory();
    ScriptedLookup lookup;
    // The first address comes twice, so the expected list of two also checks that repeats are
    // dropped.
    if (c.answers)
      lookup.answer = {{make_address("127.0.0.71"), 80},
                       {make_address("127.0.0.72"), 80},
                       {make_address("127.0.0.71"), 80}};
    set_cf_system_lookup(&lookup);
    // Padded with spaces here and asked without them below. The second call can be a cache hit
    // only if the name is trimmed before it becomes the key.
    const auto got = run(resolve_cf_domain(std::string("  ") + c.host + " "));
    std::vector<IpAddress> expected;
    if (c.answers) expected = {make_address("127.0.0.71"), make_address("127.0.0.72")};
    if (c.expect_fallbacks_appended || c.expect_fallbacks_only) {
      for (const auto& a : cf_fallback_addrs()) expected.push_back(a);
    }
    EXPECT_EQ(got, core::order_addresses_by_family(expected));
    // The second call is answered from the cache.
    EXPECT_EQ(run(resolve_cf_domain(c.host)), got);
    // Holds for the failing case too: a fallback list given after a failed lookup is cached like
    // an answer.
    EXPECT_EQ(lookup.calls.load(), 1);
    // The lookup dies at the end of this loop pass, so it must be detached first.
    set_cf_system_lookup(nullptr);
  }
}

TEST_F(CfDialTest, ConcurrentResolutionsShareOneLookup) {
  ScriptedLookup lookup;
  lookup.answer = {{make_address("127.0.0.73"), 80}};
  // Keeps the first lookup under way long enough for the second request to arrive and join it.
  lookup.delay = std::chrono::milliseconds(200);
  set_cf_system_lookup(&lookup);
  // Spawned directly because run() would block until the first had finished, and the two would
  // never overlap.
  auto first = asio::co_spawn(test_strand(), resolve_cf_domain("shared.cfdial.test"), asio::use_future);
  auto second = asio::co_spawn(test_strand(), resolve_cf_domain("shared.cfdial.test"), asio::use_future);
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, std::vector<IpAddress>{make_address("127.0.0.73")});
  EXPECT_EQ(lookup.calls.load(), 1);
  EXPECT_EQ(cf_host_memory().resolutions.size(), 1u);
}

TEST_F(CfDialTest, SlowLookupGivesTheFallbackList) {
  ScriptedLookup lookup;
  lookup.answer = {{make_address("127.0.0.74"), 80}};
  // Longer than the resolver is willing to wait, so the scripted address must not show up in the
  // result.
  lookup.delay = std::chrono::seconds(2);
  set_cf_system_lookup(&lookup);
  EXPECT_EQ(run(resolve_cf_domain("slow.cfdial.test")), core::order_addresses_by_family(cf_fallback_addrs()));
}

TEST_F(CfDialTest, AddressLiteralIsNeitherLookedUpNorCached) {
  ScriptedLookup lookup;
  set_cf_system_lookup(&lookup);
  EXPECT_EQ(run(resolve_cf_domain(" 127.0.0.75 ")), std::vector<IpAddress>{make_address("127.0.0.75")});
  // A blank name gives an empty list, without a lookup and without the fallbacks.
  EXPECT_TRUE(run(resolve_cf_domain("   ")).empty());
  EXPECT_EQ(lookup.calls.load(), 0);
  EXPECT_EQ(cf_host_memory().resolutions.size(), 0u);
}

}  // namespace
}  // namespace zelpor::cf
