// The uplink race over the proxy domains in-process: the target list from
// the domain list, the balancer, the node telemetry and the cooldowns; and
// whole races against tests/relay/relay.js on port 80 of 127.0.0.91, which
// tests/fixtures/hosts names kws2.{good,bad,slow,fast,late}.race.test.
// Target lists are only built, never dialled: their names resolve nowhere.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloudflare/balancer.h"
#include "cloudflare/cooldowns.h"
#include "cloudflare/domain_list.h"
#include "cloudflare/uplink_race.h"
#include "core/counters.h"
#include "core/generations.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "engine/network_profile.h"
#include "net/learned_state.h"
#include "net/node_independence.h"
#include "relay/standins.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"
#include "ws/send.h"
#include "support/fresh_engine.h"

namespace zelpor::cf {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The log lines expected below spell this address out again, so a change here also needs those
// literals and the hosts fixture changed.
constexpr const char* kRelayAddress = "127.0.0.91";

using test::wait_until;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Keeps the order of the targets, so comparing with an exact vector checks the ranking as well as
// the membership.
std::vector<std::string> hosts_of(const std::vector<UplinkTarget>& targets) {
  std::vector<std::string> hosts;
  for (const auto& t : targets) hosts.push_back(t.host);
  return hosts;
}

// Replaces the domain list in the shared proxy state and leaves its other fields alone. The
// balancer holds its own list, which this does not touch.
void set_active_domains(std::vector<std::string> domains) {
  core::cf_proxy_state().write([&](core::CfProxyState& s) { s.domains = std::move(domains); });
}

// The balancer, the telemetry and the cooldowns outlive a test, and what one test records there
// would change the targets of the next. Cooldowns are cleared name by name, so a test that cools a
// domain missing from this list has to add it. The bare domain is enough here, because a cooldown
// recorded for kws2.bad.race.test is kept under bad.race.test.
void forget_outcomes() {
  domain_balancer().write([](DomainBalancer& b) {
    b.reset();
    b.set_domains({});
  });
  net::learned_state().reset_node_telemetry();
  for (const char* name : {"good", "bad", "slow", "fast", "late", "a", "b", "c"}) {
    for (auto scope : {CooldownScope::Mtproto, CooldownScope::Socks5})
      clear_cooldown(fmt::format("{}.race.test", name), scope);
  }
}

// Gives a test a clean engine with no domains and no remembered outcomes, and wraps the race
// coroutine in blocking calls. A test then sets its own domains and either inspects race_targets
// or runs a race.
class UplinkRaceTest : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    // Several tests match [DEBUG] lines, and the tests that expect no attempt rely on an attempt
    // being visible in the log.
    core::set_verbose_logging(true);
    core::engine_settings().tls_enabled.store(false);
    core::engine_settings().custom_worker_enabled.store(true);
    core::cf_proxy_state().write([](core::CfProxyState& s) {
      s.custom_worker.clear();
      s.custom_worker_copy.clear();
    });
    set_active_domains({});
    forget_outcomes();
  }
  void TearDown() override {
    set_active_domains({});
    forget_outcomes();
    // One test switches the worker route off. This setting and the log level are shared by the
    // process, so both are put back for whatever runs next.
    core::engine_settings().custom_worker_enabled.store(true);
    core::set_verbose_logging(false);
  }

  // Blocks the test thread until the race is decided. An empty result means that no endpoint won,
  // and the default token is one that nobody cancels.
  std::optional<RacedUplink> race(int dc, bool media, CooldownScope scope,
                                  rt::CancellationToken shutdown = {}) {
    return runtime.block_on(race_dc_endpoints(dc, media, scope, std::move(shutdown)));
  }
  // Takes the stream out of the result for the closing handshake and then empties the optional, so
  // that a moved-from stream cannot be used by accident. A race without a winner may be passed
  // too.
  void close(std::optional<RacedUplink>& uplink) {
    if (uplink) runtime.block_on(ws::ws_close_gracefully(std::move(uplink->stream)));
    uplink.reset();
  }

  // Drives the race coroutine itself; the attempts it starts run on the engine runtime.
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

// ---- target list ----------------------------------------------------------------------

TEST(UplinkTargets, WorkerPathAndAnycastHost) {
  // The sid is written as 16 hex digits with leading zeros, so 0x1a becomes 000000000000001a. The
  // port parameter appears when a port is passed, as in the second call.
  EXPECT_EQ(worker_path("149.154.167.51", 2, false, 0x1a),
            "/apiws?dst=149.154.167.51&dc=2&media=0&sid=000000000000001a");
  EXPECT_EQ(worker_path("91.105.192.100", 203, true, 0xffffffffffffffffull, 5222),
            "/apiws?dst=91.105.192.100&dc=203&media=1&sid=ffffffffffffffff&port=5222");
  const UplinkTarget anycast = anycast_target(4, "relay.test");
  EXPECT_EQ(anycast.host, "kws4.relay.test");
  EXPECT_EQ(anycast.path, "/apiws");
}

TEST_F(UplinkRaceTest, PathDiverseDomainsComeFirstAndTheListStopsAtSix) {
  std::vector<std::string> domains;
  for (int i = 1; i <= 9; ++i) domains.push_back(fmt::format("d{}.race.test", i));
  set_active_domains(domains);
  // d1, d2, d4, d5, d8 and d9 share one path; d3, d6 and d7 each have one of
  // their own.
  struct Node {
    int domain;
    const char* address;
    const char* colo;
  } nodes[] = {{1, "10.1.0.1", "AAA"}, {2, "10.1.0.2", "AAA"}, {3, "10.2.0.1", "BBB"},
               {4, "10.1.0.4", "AAA"}, {5, "10.1.0.5", "AAA"}, {6, "10.3.0.1", "CCC"},
               {7, "10.4.0.1", "DDD"}, {8, "10.1.0.8", "AAA"}, {9, "10.1.0.9", "AAA"}};
  // Telemetry is keyed by the bare domain, not by the kws2 host. The table counts domains from 1
  // and the vector from 0, hence the minus one.
  for (const auto& n : nodes)
    net::record_node_success(domains[n.domain - 1], boost::asio::ip::make_address(n.address), n.colo);

  // The first domain of each path goes in first, in list order: d1, d3, d6, d7. The two places
  // left go to the earliest domains that repeat a path, d2 and d4, and d5, d8 and d9 fall outside
  // the limit of six.
  const auto targets = race_targets(2, false, CooldownScope::Mtproto);
  EXPECT_EQ(hosts_of(targets),
            (std::vector<std::string>{"kws2.d1.race.test", "kws2.d3.race.test", "kws2.d6.race.test",
                                      "kws2.d7.race.test", "kws2.d2.race.test", "kws2.d4.race.test"}));
  for (const auto& t : targets) EXPECT_EQ(t.path, "/apiws");
}

TEST_F(UplinkRaceTest, TargetHostsFollowTheRemappedDcInListOrder) {
  // Deliberately not in alphabetical order, so that a sorted result would not pass for list order.
  set_active_domains({"c.race.test", "a.race.test", "b.race.test"});
  const std::vector<std::string> dc2 = {"kws2.c.race.test", "kws2.a.race.test", "kws2.b.race.test"};
  struct Case {
    int dc;
    bool media;
    std::vector<std::string> hosts;
  } cases[] = {
      {2, false, dc2},
      {2, true, dc2},    // the media flag changes no host
      {203, true, dc2},  // DC 203 is dialled as DC 2
      {4, false, {"kws4.c.race.test", "kws4.a.race.test", "kws4.b.race.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dc);
    EXPECT_EQ(hosts_of(race_targets(c.dc, c.media, CooldownScope::Mtproto)), c.hosts);
  }
}

TEST_F(UplinkRaceTest, BalancerRankingDecidesTheOrder) {
  set_active_domains({"a.race.test", "b.race.test", "c.race.test"});
  // The balancer is given the same three names before one of them is made active. That lifts c
  // from the last place in the list to the first target.
  domain_balancer().write([](DomainBalancer& b) {
    b.set_domains({"a.race.test", "b.race.test", "c.race.test"});
    b.set_active_domain(2, false, "c.race.test");
  });
  const auto hosts = hosts_of(race_targets(2, false, CooldownScope::Mtproto));
  // Stops the test before hosts[0] is read from an empty list. The order of the two other hosts is
  // left open.
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0], "kws2.c.race.test");
}

TEST_F(UplinkRaceTest, CoolingDomainsAreLeftOutForTheirScopeOnly) {
  set_active_domains({"a.race.test", "b.race.test", "c.race.test"});
  // The cooldown is recorded with the full host but takes out the whole domain b, and it counts
  // for Mtproto alone: the Socks5 list below still has three targets.
  record_rate_limit("kws2.b.race.test", CooldownScope::Mtproto, nullptr);
  EXPECT_EQ(hosts_of(race_targets(2, false, CooldownScope::Mtproto)),
            (std::vector<std::string>{"kws2.a.race.test", "kws2.c.race.test"}));
  EXPECT_EQ(race_targets(2, false, CooldownScope::Socks5).size(), 3u);
}

TEST_F(UplinkRaceTest, EveryDomainCoolingGivesTheWarningAndNoAttempt) {
  set_active_domains({"a.race.test", "b.race.test"});
  for (const char* host : {"kws2.a.race.test", "kws2.b.race.test"})
    record_rate_limit(host, CooldownScope::Socks5, nullptr);
  test::StderrCapture capture;
  // The warning carries the DC the caller asked for, with an m for media. Here that is DC203m,
  // although DC 203 is dialled through the kws2 hosts.
  EXPECT_FALSE(race(203, true, CooldownScope::Socks5));
  EXPECT_FALSE(race(2, false, CooldownScope::Socks5));
  // Comparing the whole text also proves that nothing was dialled, since verbose logging would add
  // the lines of an attempt.
  EXPECT_EQ(capture.text(),
            "[WARN] [socks5] CF fallback DC203m: all Anycast CDN domains unreachable\n"
            "[WARN] [socks5] CF fallback DC2: all Anycast CDN domains unreachable\n");
  // The other scope still has both.
  EXPECT_EQ(race_targets(2, false, CooldownScope::Mtproto).size(), 2u);
}

TEST_F(UplinkRaceTest, SwitchedOffWorkerRouteGivesNothingWithoutALine) {
  set_active_domains({"a.race.test"});
  core::engine_settings().custom_worker_enabled.store(false);
  test::StderrCapture capture;
  EXPECT_TRUE(race_targets(2, false, CooldownScope::Mtproto).empty());
  EXPECT_FALSE(race(2, false, CooldownScope::Mtproto));
  EXPECT_EQ(capture.text(), "");
  // SetUp emptied the balancer, so an empty ranking shows that neither call above handed it the
  // domain list while the route was off.
  EXPECT_TRUE(
      domain_balancer().read([](const DomainBalancer& b) { return b.ranked_domains(2, false); }).empty());
}

// Neither an installed list nor a built-in one: the warning at once and no
// attempt (verbose logging would show an attempt's lines).
TEST_F(UplinkRaceTest, NoDomainListGivesTheWarningAndNoAttempt) {
  // A built-in list would give the race hosts to dial, so the test must not go on if there is one.
  ASSERT_TRUE(builtin_domain_list().empty());
  test::StderrCapture capture;
  EXPECT_FALSE(race(2, true, CooldownScope::Mtproto));
  EXPECT_EQ(capture.text(), "[WARN] [mtproto] CF fallback DC2m: all Anycast CDN domains unreachable\n");
}

TEST(UplinkRaceDelays, StaggerIsTwentyFiveOrHundredMillisecondsPerIndex) {
  // The second argument selects the mobile spacing. Index 5 is the last one a list of six targets
  // can have: 5 * 25 ms = 125 ms, or 5 * 100 ms = 500 ms on a mobile network.
  EXPECT_EQ(race_start_delay(0, false), 0ms);
  EXPECT_EQ(race_start_delay(5, false), 125ms);
  EXPECT_EQ(race_start_delay(0, true), 0ms);
  EXPECT_EQ(race_start_delay(5, true), 500ms);
}

// ---- whole races ------------------------------------------------------------------------

class UplinkRaceDialTest : public UplinkRaceTest {
 protected:
  void SetUp() override {
    UplinkRaceTest::SetUp();
    // The attempts run on the engine runtime; bring it up before a race
    // starts, so that its start-up does not eat into the races' short delays.
    (void)core::engine_runtime();
    relay.control(R"({"clear":true,"reject":null,"hold":null})");
  }
  // Fetches the log anew on each call, so it can be polled. An empty text stands for no entries,
  // and it is replaced because json::parse throws on empty input.
  json relay_log() const {
    const std::string text = relay.log();
    return json::parse(text.empty() ? "[]" : text);
  }
  std::vector<json> entries_for(const std::string& host) const {
    std::vector<json> found;
    for (const auto& e : relay_log())
      if (e.value("host", "") == host) found.push_back(e);
    return found;
  }

  test::RelayStandIn relay{kRelayAddress};
};

TEST_F(UplinkRaceDialTest, GoodHostWinsOverARejectingOne) {
  // A 429 is retryable: it is logged as a warning, cools the domain down and raises the 429
  // counter. A 404 is logged as an error and does neither, though both count as a failure for the
  // balancer.
  struct Case {
    int status;
    std::string line;
    bool cools_down;
  } cases[] = {
      {429, "[WARN] [mtproto] race fail kws2.bad.race.test via 127.0.0.91: http 429\n", true},
      {404, "[ERROR] [mtproto] race fail kws2.bad.race.test via 127.0.0.91: http 404\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Without this the 429 of the first case would still be cooling bad.race.test, and the second
    // race would start with one target instead of two.
    forget_outcomes();
    // The refusal comes late, after the fallback addresses the dial also
    // tries have failed in the isolated namespace, so that it is what the
    // dial reports; the good host answers later still, so that the failing
    // attempt reports before the race is decided.
    relay.control(fmt::format(R"({{"clear":true,"reject":{{"match":"kws2.bad","status":{},"delayMs":300}},)"
                              R"("hold":{{"match":"kws2.good","delayMs":1500}}}})",
                              c.status));
    set_active_domains({"bad.race.test", "good.race.test"});
    // The check further down uses the difference, so hits counted before this case do not matter.
    const int64_t hits_before = core::engine_counters().load(core::kMtproto429Hits);

    test::StderrCapture capture;
    auto won = race(2, false, CooldownScope::Mtproto);
    const std::string log = capture.text();
    ASSERT_TRUE(won) << log;
    EXPECT_EQ(won->host, "kws2.good.race.test");
    EXPECT_TRUE(contains(log, "[DEBUG] [mtproto] Happy Eyeballs Race: 2 targets for DC2\n")) << log;
    EXPECT_TRUE(contains(log, c.line)) << log;
    EXPECT_TRUE(contains(log, "[DEBUG] [mtproto] race ok kws2.good.race.test via 127.0.0.91\n")) << log;
    // This line has no level prefix. It is looked for after a line break or at the very start of
    // the text, so that the same words behind a prefix would not match.
    EXPECT_TRUE(contains(log, "\n[mtproto] endpoint selected: kws2.good.race.test\n") ||
                log.rfind("[mtproto] endpoint selected: kws2.good.race.test\n", 0) == 0)
        << log;

    // The failure is counted against the domain, the winner becomes the
    // target's active domain, and only a retryable status cools the full
    // host down (under its domain, for this scope only).
    domain_balancer().read([](const DomainBalancer& b) {
      EXPECT_EQ(b.active_domain(2, false), std::optional<std::string>("good.race.test"));
      const auto* bad = b.stats(2, false, "bad.race.test");
      // ASSERT_NE returns from this lambda alone, not from the test, but that is enough to keep a
      // null pointer from being read on the next line.
      ASSERT_NE(bad, nullptr);
      EXPECT_EQ(bad->failure_count, 1u);
    });
    const bool cooling = cooldown_remaining("kws2.bad.race.test", CooldownScope::Mtproto) > 0s;
    EXPECT_EQ(cooling, c.cools_down);
    EXPECT_EQ(cooldown_remaining("bad.race.test", CooldownScope::Mtproto) > 0s, c.cools_down);
    EXPECT_EQ(cooldown_remaining("kws2.bad.race.test", CooldownScope::Socks5), 0s);
    EXPECT_EQ(core::engine_counters().load(core::kMtproto429Hits) - hits_before, c.cools_down ? 1 : 0);
    // The race hands the winning tunnel over open, and closing it is up to the caller.
    EXPECT_FALSE(won->stream->is_closed());
    close(won);
  }
}

// The user's one domain is the whole race, every time: a failure without a
// retryable status leaves it in the next race; a 429 cools it down, and
// the race after that has nothing to dial.
TEST_F(UplinkRaceDialTest, TheOnlyDomainIsRacedEveryTime) {
  set_active_domains({"good.race.test"});
  domain_balancer().write([](DomainBalancer& b) { b.set_domains({"good.race.test"}); });
  for (int i = 0; i < 10; ++i) {
    auto won = race(2, false, CooldownScope::Mtproto);
    ASSERT_TRUE(won) << i;
    EXPECT_EQ(won->host, "kws2.good.race.test");
    close(won);
  }
  EXPECT_EQ(entries_for("kws2.good.race.test").size(), 10u) << relay_log().dump();

  // No clear is sent this time, so the ten earlier entries stay in the log and the two refused
  // races bring it to 12.
  relay.control(R"({"reject":{"match":"kws2.good","status":404,"delayMs":300}})");
  EXPECT_FALSE(race(2, false, CooldownScope::Mtproto));
  relay.control(R"({"reject":{"match":"kws2.good","status":429,"retryAfter":30,"delayMs":300}})");
  EXPECT_FALSE(race(2, false, CooldownScope::Mtproto));
  EXPECT_EQ(entries_for("kws2.good.race.test").size(), 12u) << relay_log().dump();

  test::StderrCapture capture;
  EXPECT_FALSE(race(2, false, CooldownScope::Mtproto));
  EXPECT_EQ(capture.text(), "[WARN] [mtproto] CF fallback DC2: all Anycast CDN domains unreachable\n");
  // Still 12, so the third race stopped before it dialled anything.
  EXPECT_EQ(entries_for("kws2.good.race.test").size(), 12u);
  domain_balancer().read([](const DomainBalancer& b) {
    // Failures do not take the active mark away from the domain. The count is 2, from the 404 and
    // the 429, because the race that had nothing to dial adds no failure.
    EXPECT_EQ(b.active_domain(2, false), std::optional<std::string>("good.race.test"));
    const auto* good = b.stats(2, false, "good.race.test");
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->failure_count, 2u);
  });
}

// Any of the three hosts may win, so the checks are written against won->host and not a fixed
// name.
TEST_F(UplinkRaceDialTest, OnlyTheWinnersTunnelStaysOpen) {
  set_active_domains({"good.race.test", "fast.race.test", "late.race.test"});
  auto won = race(2, false, CooldownScope::Socks5);
  ASSERT_TRUE(won);
  // Every other tunnel that opened was closed by its attempt or by the
  // clean-up; the winner's is open.
  EXPECT_TRUE(wait_until([&] {
    // The losing tunnels may close after the race has returned, hence the polling. An entry
    // without a closed field is taken as still open.
    for (const auto& e : relay_log())
      if (e.value("host", "") != won->host && !e.value("closed", false)) return false;
    return true;
  })) << relay_log().dump();
  const auto winner_entries = entries_for(won->host);
  ASSERT_EQ(winner_entries.size(), 1u);
  EXPECT_FALSE(winner_entries[0].value("closed", false));
  close(won);
}

TEST_F(UplinkRaceDialTest, CallerShutdownDuringTheStartDelaysStartsNoFurtherDial) {
  // On a mobile network the attempts start 100 ms apart.
  auto profile = core::network_profile_snapshot();
  // The profile has to carry a newer generation than the installed one, since an older one is
  // refused.
  profile.generation = core::network_profile_get() + 1;
  profile.metered = true;
  engine::apply_network_profile(profile);
  ASSERT_TRUE(core::is_mobile());

  // The hold outlasts the cancellation at 30 ms by far, so the first attempt can neither win nor
  // fail before the shutdown arrives.
  relay.control(R"({"hold":{"match":"kws2.slow","delayMs":2000}})");
  set_active_domains({"slow.race.test", "fast.race.test", "late.race.test"});
  test::StderrCapture capture;
  rt::CancellationToken shutdown;
  // Spawned instead of blocked on, so that the test can cancel the token while the race is
  // running. The copy passed in shares its state with the one cancelled below.
  auto raced = rt::spawn(runtime.executor(), race_dc_endpoints(2, false, CooldownScope::Mtproto, shutdown));
  // The first attempt is dialling (held by the stand-in), the second is
  // 70 ms away from its start.
  runtime.block_on([](rt::CancellationToken token) -> rt::Task<void> {
    co_await rt::sleep_for(30ms);
    token.cancel();
  }(shutdown));
  auto result = runtime.block_on(raced.join());
  const std::string log = capture.text();

  // The profile belongs to the whole process. It is put back before the assertions that follow, so
  // that one of them failing does not leave later races on the mobile delays.
  profile.generation = core::network_profile_get() + 1;
  profile.metered = false;
  engine::apply_network_profile(profile);

  // Two layers are checked: the outer value says that the task ran to its end, and the inner
  // optional is the race's answer, which is empty here.
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(contains(log, "[DEBUG] [mtproto] connection race cancelled by parent\n")) << log;
  EXPECT_FALSE(contains(log, "endpoint selected")) << log;
  std::this_thread::sleep_for(300ms);  // past both later start delays
  EXPECT_TRUE(entries_for("kws2.fast.race.test").empty()) << relay_log().dump();
  EXPECT_TRUE(entries_for("kws2.late.race.test").empty()) << relay_log().dump();
}

TEST_F(UplinkRaceDialTest, GenerationChangeDuringTheRaceClosesTheTunnel) {
  relay.control(R"({"hold":{"match":"kws2.slow","delayMs":2500}})");
  set_active_domains({"slow.race.test"});
  test::StderrCapture capture;
  auto raced = rt::spawn(runtime.executor(), race_dc_endpoints(2, false, CooldownScope::Mtproto, {}));
  ASSERT_TRUE(wait_until([&] { return !entries_for("kws2.slow.race.test").empty(); }, 5s));
  core::bump_configuration_generation();
  auto result = runtime.block_on(raced.join());
  const std::string log = capture.text();

  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(contains(log, "endpoint selected")) << log;
  EXPECT_TRUE(wait_until([&] {
    // Exactly one entry shows that the race did not dial again under the new generation, and its
    // closed flag shows that the tunnel was not left behind.
    const auto entries = entries_for("kws2.slow.race.test");
    return entries.size() == 1 && entries[0].value("closed", false);
  })) << relay_log().dump();
}

}  // namespace
}  // namespace zelpor::cf
