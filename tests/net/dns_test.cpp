/*
 * Exercises host resolution: literal addresses, shared lookups, caching, family ordering,
 * concurrency limits and time limits. The Resolver fixture builds a SystemResolver over its own
 * cache, in-flight registry, limiter, lookup and hand-moved clock, while the family preference,
 * mobile state and network generation come from the engine's process-wide state. A request reaches
 * FakeLookup only when neither the cache nor a lookup already running can answer it, so the call
 * count shows which path was taken. The closing tests use the cache and the wait helper directly,
 * then the engine's own resolver.
 */
#include "net/dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/generations.h"
#include "core/log.h"
#include "engine/c_api.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "support/fresh_engine.h"
#include "support/stderr_capture.h"

namespace zelpor::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using ResolveResult = rt::Result<AddressList, ResolveError>;

// Stands in for the operating system's resolver: answers after a delay,
// counting calls and how many run at once.
class FakeLookup final : public SystemLookup {
 public:
  // Counts lookups as they start, not as they finish, so a test can poll it to learn that a
  // request has reached the lookup.
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int64_t> delay_ms{30};
  std::function<std::optional<std::vector<tcp::endpoint>>(const std::string&)> answer =
      [](const std::string& host_and_port) -> std::optional<std::vector<tcp::endpoint>> {
    const auto port = static_cast<uint16_t>(std::stoi(host_and_port.substr(host_and_port.rfind(':') + 1)));
    return std::vector<tcp::endpoint>{{make_address("2001:db8::1"), port},
                                      {make_address("192.0.2.1"), port},
                                      {make_address("192.0.2.1"), port},
                                      {make_address("192.0.2.2"), port}};
  };

  // Returns a copy made under the lock, since runtime workers may be appending at the same time.
  std::vector<std::string> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

  rt::Task<std::optional<std::vector<tcp::endpoint>>> lookup(std::string host_and_port) override {
    ++calls;
    {
      std::lock_guard lock(mutex_);
      inputs_.push_back(host_and_port);
    }
    const int now = ++running;
    // Raises the maximum without overwriting a higher one from another worker. A failed exchange
    // reloads seen, and the loop ends once seen is at least now.
    for (int seen = max_running; now > seen && !max_running.compare_exchange_weak(seen, now);) {
    }
    // Lowers the count however the coroutine ends, whether it returns or its frame is destroyed
    // while suspended in the sleep below.
    struct Leave {
      std::atomic<int>& r;
      ~Leave() { --r; }
    } leave{running};
    // The delay is read when the sleep begins but answer only after it, so a test that replaces
    // answer meanwhile also changes the result of a lookup already under way.
    co_await rt::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    co_return answer(host_and_port);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> inputs_;
};

// The engine's installed profile under its current generation, with the
// given fields (the rest at their defaults).
void install_profile_fields(const std::string& fields) {
  test::StderrCapture quiet;
  const std::string doc =
      "{\"generation\":" + std::to_string(test::installed_network_generation()) + "," + fields + "}";
  // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  ASSERT_EQ(SetNetworkProfileJson(doc.c_str()), 0) << doc;
}
void set_family_preference(const std::string& preference) {
  install_profile_fields("\"ip_family_preference\":\"" + preference + "\"");
}

// A resolver with its own cache, registry, limiter, clock and lookup; the
// profile and settings are the engine's.
class Resolver : public test::FreshEngine {
 protected:
  // The resolver gets pointers to the fixture's members, which are therefore declared ahead of it.
  // The clock reads now at each call, so a test moves time by changing that field. The 1200 ms
  // limit lies just under the 1300 ms delay used to make a lookup fail.
  Resolver()
      : resolver(ResolverParts{&cache, &registry, &limiter, &lookup, [this] { return now; },
                               std::chrono::milliseconds(1200)}) {}

  ResolveResult resolve(std::string host) { return rt.block_on(resolver.resolve(std::move(host))); }

  // Starts a resolution on the runtime; the handle joins its result.
  rt::JoinHandle<ResolveResult> start(std::string host) {
    return rt::spawn(rt.executor(), resolver.resolve(std::move(host)));
  }
  // An aborted task has no result. That is recorded as a test failure and turned into an error
  // value, so callers can go on checking.
  ResolveResult join(const rt::JoinHandle<ResolveResult>& h) {
    auto r = rt.block_on(h.join());
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : ResolveResult(rt::err(ResolveError::invalid_target("aborted")));
  }

  // A failed result and an empty success both give an empty list, so tests that must tell them
  // apart check ok() as well.
  static std::vector<std::string> texts(const ResolveResult& r) {
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& a : r.value()) out.push_back(a.to_string());
    return out;
  }

  ResolverCache cache;
  InflightRegistry registry;
  LookupLimiter limiter;
  FakeLookup lookup;
  ResolverCache::Clock::time_point now = ResolverCache::Clock::now();
  SystemResolver resolver;
  // Declared last so that it is destroyed first, before the parts its tasks point to.
  rt::Runtime rt{rt::RuntimeOptions{.workers = 4}};
};

TEST_F(Resolver, LiteralsAnsweredAtOnce) {
  set_family_preference("DUAL_STACK");
  EXPECT_EQ(texts(resolve("[2001:db8::5]")), std::vector<std::string>{"2001:db8::5"});
  EXPECT_EQ(texts(resolve("  2001:db8::5 \t")), std::vector<std::string>{"2001:db8::5"});
  set_family_preference("IPV4_ONLY");
  // A literal of an excluded family is a success with an empty list. A looked-up name left with no
  // usable address is an error instead, as FailuresAreNotCached shows.
  auto v6 = resolve("[2001:db8::5]");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->empty());
  EXPECT_EQ(texts(resolve("198.51.100.4")), std::vector<std::string>{"198.51.100.4"});
  EXPECT_EQ(lookup.calls, 0);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(Resolver, EmptyHosts) {
  // Blanks and brackets, even nested ones, don't count as a name, so "[[]]" is as empty as "".
  for (const char* host : {"", "   ", "[]", "[[]]", " [] "}) {
    auto r = resolve(host);
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.error().display(), "invalid target address: empty domain name");
  }
}

TEST_F(Resolver, ConcurrentRequestsShareOneLookup) {
  // The delay keeps the first lookup running while the second request arrives. With a quick answer
  // the second could come from the cache, and a single call would prove nothing about sharing.
  lookup.delay_ms = 200;
  auto a = start("relay.test");
  auto b = start("relay.test");
  const auto ra = join(a);
  const auto rb = join(b);
  EXPECT_EQ(lookup.calls, 1);
  EXPECT_EQ(texts(ra), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));  // IPv4 only, repeat dropped
  EXPECT_EQ(texts(rb), texts(ra));
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(limiter.running(), 0u);
}

TEST_F(Resolver, CacheLifetimeAndGeneration) {
  set_family_preference("DUAL_STACK");
  testing::internal::CaptureStderr();
  core::set_verbose_logging(true);
  // IPv4 comes out first although the lookup lists IPv6 first. Four addresses less one repeat give
  // the "3 IPs" in the log line.
  EXPECT_EQ(texts(resolve("c.test")), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  core::set_verbose_logging(false);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      fmt::format("[DEBUG] System resolver 'c.test' -> 3 IPs (gen={})\n", core::read_network_generation()));
  EXPECT_TRUE(resolve("c.test").ok());
  EXPECT_EQ(lookup.calls, 1);
  // An entry serves for less than 60 seconds from its store: at 59 s it is a hit, at exactly 60 s
  // a miss. The hit at 59 s does not extend its life.
  now += 59s;
  EXPECT_TRUE(resolve("c.test").ok());
  EXPECT_EQ(lookup.calls, 1);
  now += 1s;
  EXPECT_TRUE(resolve("c.test").ok());
  EXPECT_EQ(lookup.calls, 2);
  // The clock stands still here, so the miss that follows comes from the generation alone.
  core::bump_network_generation();
  EXPECT_TRUE(resolve("c.test").ok());
  EXPECT_EQ(lookup.calls, 3);
  EXPECT_TRUE(resolve("C.test").ok());  // keys are compared byte for byte
  EXPECT_EQ(lookup.calls, 4);
}

TEST_F(Resolver, FailuresAreNotCached) {
  lookup.answer = [](const std::string&) { return std::nullopt; };
  for (int i = 1; i <= 2; ++i) {
    auto r = resolve("gone.test");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ResolveError::Kind::ResolutionFailed);
    EXPECT_EQ(r.error().display(), "host resolution failed: system resolution failed for gone.test");
    // The count rises with each round, so the second failure came from a new lookup and not from a
    // remembered one.
    EXPECT_EQ(lookup.calls, i);
  }
  // An answer with nothing usable after family ordering fails the same way.
  lookup.answer = [](const std::string&) {
    return std::vector<tcp::endpoint>{{make_address("2001:db8::9"), 80}};
  };
  EXPECT_FALSE(resolve("v6only.test").ok());
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(Resolver, EightLookupsAtOnceFourOnMobile) {
  for (bool mobile : {false, true}) {
    install_profile_fields(mobile ? "\"metered\":true" : "\"metered\":false");
    lookup.max_running = 0;
    lookup.delay_ms = 150;
    std::vector<rt::JoinHandle<ResolveResult>> handles;
    // Nine requests are one more than the larger limit. Each name is distinct so that no two share
    // a lookup, and it includes the mobile flag so that the second round isn't served from the
    // first round's cache. With 4 slots, nine lookups of 150 ms need three turns, well inside the
    // 1200 ms limit.
    for (int i = 0; i < 9; ++i) handles.push_back(start(fmt::format("h{}.{}.test", i, mobile)));
    for (auto& h : handles) EXPECT_TRUE(join(h).ok());
    EXPECT_EQ(lookup.max_running, mobile ? 4 : 8);
  }
}

TEST_F(Resolver, SlowLookupFailsLeaderAndFollowers) {
  lookup.delay_ms = 1300;
  auto leader = start("slow.test");
  // Lets the first request claim the name, so that the second one finds it in flight.
  std::this_thread::sleep_for(50ms);
  auto follower = start("slow.test");
  for (auto* h : {&leader, &follower}) {
    auto r = join(*h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "system resolution failed for slow.test");
  }
  // Two failures but one call: the follower starts no lookup of its own after the leader has
  // failed.
  EXPECT_EQ(lookup.calls, 1);
  EXPECT_EQ(limiter.running(), 0u);
}

TEST_F(Resolver, AbandonedLeaderHandsOver) {
  lookup.delay_ms = 300;
  auto leader = start("handover.test");
  while (lookup.calls == 0) std::this_thread::sleep_for(1ms);
  auto follower = start("handover.test");
  // Gives the follower time to start waiting; otherwise the abort might come before there is
  // anyone to hand over to.
  std::this_thread::sleep_for(50ms);
  leader.abort();
  EXPECT_FALSE(rt.block_on(leader.join()).has_value());
  EXPECT_EQ(texts(join(follower)), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  // The second call is the follower's own. It takes over when the leader is aborted and looks the
  // name up again instead of failing with it.
  EXPECT_EQ(lookup.calls, 2);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(limiter.running(), 0u);
}

TEST_F(Resolver, PortFollowsTransportTls) {
  EXPECT_TRUE(resolve("p.test").ok());
  {
    test::StderrCapture quiet;
    SetTransportTls(1);
  }
  // Cache entries are stored by host name without the port. Without this step the answer found for
  // port 80 could be served again, and no lookup for port 443 would be seen.
  cache.clear();  // what the transport-TLS setter does to the engine's cache
  EXPECT_TRUE(resolve("p.test").ok());
  EXPECT_EQ(lookup.inputs(), (std::vector<std::string>{"p.test:80", "p.test:443"}));
}

// A lookup that began before a network change finishes after it: its
// store must not take the new generation's answers away.
TEST_F(Resolver, LateLookupOfAnOldGenerationKeepsTheNewAnswer) {
  lookup.delay_ms = 400;
  auto old_lookup = start("late.test");
  while (lookup.calls == 0) std::this_thread::sleep_for(1ms);
  // The old lookup has begun with its 400 ms delay, so this speeds up only the later ones.
  lookup.delay_ms = 0;
  lookup.answer = [](const std::string& host_and_port) -> std::optional<std::vector<tcp::endpoint>> {
    const auto port = static_cast<uint16_t>(std::stoi(host_and_port.substr(host_and_port.rfind(':') + 1)));
    return std::vector<tcp::endpoint>{{make_address("198.51.100.9"), port}};
  };
  core::bump_network_generation();
  EXPECT_EQ(texts(resolve("late.test")), std::vector<std::string>{"198.51.100.9"});
  EXPECT_EQ(texts(resolve("other.test")), std::vector<std::string>{"198.51.100.9"});
  EXPECT_TRUE(join(old_lookup).ok());  // stored under the old generation
  // The three calls are the old lookup, late.test again and other.test. A request under the new
  // generation does not join the lookup still running from before the change.
  EXPECT_EQ(lookup.calls, 3);
  EXPECT_EQ(texts(resolve("late.test")), std::vector<std::string>{"198.51.100.9"});
  EXPECT_EQ(texts(resolve("other.test")), std::vector<std::string>{"198.51.100.9"});
  EXPECT_EQ(lookup.calls, 3);  // both still answered from the cache
}

TEST(ResolverCacheBound, InsertDropsExpiredAndOlderGenerations) {
  ResolverCache cache;
  const auto t0 = ResolverCache::Clock::now();
  const AddressList one{make_address("192.0.2.1")};
  const AddressList two{make_address("192.0.2.2")};
  cache.store("a", one, 1, t0);
  cache.store("b", one, 1, t0);
  EXPECT_EQ(cache.size(), 2u);
  cache.store("c", one, 2, t0);  // a newer generation: a and b go
  EXPECT_EQ(cache.size(), 1u);
  cache.store("c", two, 1, t0);  // an older one neither replaces c nor drops it
  cache.store("b", two, 1, t0);
  EXPECT_EQ(cache.lookup("c", 2, t0), one);
  // The size is 2 because b was accepted despite its older generation: no newer entry of that name
  // was there to protect.
  EXPECT_EQ(cache.size(), 2u);
  cache.store("c", two, 2, t0);  // the same generation replaces; b (older) goes
  EXPECT_EQ(cache.lookup("c", 2, t0), two);
  EXPECT_EQ(cache.size(), 1u);
  cache.store("d", one, 2, t0 + 61s);  // c expired
  // The entry for c left during the store of d, without being looked up. Clearing on store keeps
  // names that nobody asks for again from piling up.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.lookup("d", 2, t0 + 61s));
  // The entry for d is still fresh, but a request under a newer generation must not get it.
  EXPECT_FALSE(cache.lookup("d", 3, t0 + 61s));
  cache.store("e", {}, 2, t0 + 61s);
  EXPECT_FALSE(cache.lookup("e", 2, t0 + 61s));  // empty lists never serve
}

TEST(WaitSelect, CancelledOrNotified) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  rt::CancellationToken token;
  rt::Notify notify;
  // Taken before notify_all, so the wake must reach the waiter even if its task has not started
  // running yet.
  auto wake = notify.notified();
  auto waiting =
      rt::spawn(runtime.executor(), select_cancelled_or_notified(token.cancelled(), std::move(wake)));
  notify.notify_all();
  EXPECT_EQ(runtime.block_on(waiting.join()), WaitOutcome::Notified);
  token.cancel();
  // The token is cancelled before the wait begins, which must end it at once, as no further
  // notification is coming.
  EXPECT_EQ(runtime.block_on(select_cancelled_or_notified(token.cancelled(), notify.notified())),
            WaitOutcome::Cancelled);
}

// The engine's resolver against the real operating-system lookup: only
// names of the test hosts file resolve here.
TEST(EngineResolver, LocalhostAndTargets) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  auto r = runtime.block_on(system_resolve("localhost"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Searched for rather than compared, because a hosts file may give localhost other addresses
  // too, such as ::1.
  EXPECT_NE(std::find(r->begin(), r->end(), make_address("127.0.0.1")), r->end());

  auto ep = runtime.block_on(resolve_target_address("localhost:8080"));
  ASSERT_TRUE(ep.ok()) << ep.error().display();
  EXPECT_EQ(ep->address(), make_address("127.0.0.1"));
  EXPECT_EQ(ep->port(), 8080);

  auto v6 = runtime.block_on(resolve_target_address("[2001:db8::7]:53"));
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(*v6, tcp::endpoint(make_address("2001:db8::7"), 53));

  // 99999 is above the largest port, 65535. The error is an invalid target and not a failed
  // resolution, although "host" is no real name either.
  auto bad = runtime.block_on(resolve_target_address("host:99999"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid target address: invalid port in host:99999");

  // The top-level name "invalid" is reserved and never resolves in public DNS, so this takes the
  // failure path of a real lookup.
  auto unknown = runtime.block_on(resolve_target_address("nowhere.invalid:443"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(),
            "host resolution failed: system resolution failed for nowhere.invalid");
}

}  // namespace
}  // namespace zelpor::net
