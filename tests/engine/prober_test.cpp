// Which domains the anycast uplink probe tries, and which hosts count as
// Cloudflare proxy hosts, read from the engine's own proxy-domain state and
// balancer.
#include "engine/prober.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cloudflare/balancer.h"
#include "cloudflare/domain_list.h"
#include "core/settings.h"
#include "support/fresh_engine.h"

namespace zelpor::engine {
namespace {

using Domains = std::vector<std::string>;

// Every test here starts and ends with no listed domain and no active one. The proxy state and the
// balancer are reached through free functions, not held by the fixture, so a leftover entry could
// change what a later test sees.
class AnycastProbeCandidates : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    install({}, std::nullopt);
  }
  void TearDown() override { install({}, std::nullopt); }

  // Replaces the list and resets the balancer before setting anything, so an earlier active domain
  // can't survive a call that passes none. It leaves `cache_dir` alone; a test that sets that must
  // clear it itself.
  static void install(Domains domains, std::optional<std::string> active) {
    core::cf_proxy_state().write([&](core::CfProxyState& state) { state.domains = std::move(domains); });
    cf::domain_balancer().write([&](cf::DomainBalancer& balancer) {
      balancer.reset();
      if (active) balancer.set_active_domain(2, false, *active);
    });
  }
  // `first` followed by the built-in proxy domains, three at most.
  static Domains with_builtin(Domains first) {
    for (const std::string& builtin : cf::builtin_domain_list()) {
      if (first.size() >= 3) break;
      // Skipping duplicates keeps the expected list right even when `first` already names a
      // built-in domain.
      if (std::find(first.begin(), first.end(), builtin) == first.end()) first.push_back(builtin);
    }
    return first;
  }
};

TEST_F(AnycastProbeCandidates, GivenThenActiveThenInstalledList) {
  install({"x.test", "given.test", "y.test"}, "active.test");
  // The given domain leads and is not repeated from the list; the active one comes second, x.test
  // takes the third place and y.test falls off.
  EXPECT_EQ(anycast_probe_candidates("given.test"), (Domains{"given.test", "active.test", "x.test"}));
  // The active domain of another target does not count.
  cf::domain_balancer().write([](cf::DomainBalancer& b) {
    b.reset();
    b.set_active_domain(4, false, "dc4.test");
    b.set_active_domain(2, true, "media.test");
  });
  EXPECT_EQ(anycast_probe_candidates(""), (Domains{"x.test", "given.test", "y.test"}));
}

TEST_F(AnycastProbeCandidates, OnlyTheFirstSixListedEntriesAreLookedAt) {
  // The first six entries all reduce to given.test once the kws2 label and the trailing dot are
  // dropped. late.test is seventh, so built-in domains fill the free places instead of it.
  install(
      {"kws2.given.test", "given.test", "given.test.", "given.test", "given.test", "given.test", "late.test"},
      std::nullopt);
  EXPECT_EQ(anycast_probe_candidates("given.test"), with_builtin({"given.test"}));
}

TEST_F(AnycastProbeCandidates, TextsThatAreNoHostNamesAreNoCandidates) {
  install({"listed.test"}, "no host name");
  EXPECT_EQ(anycast_probe_candidates("-c2"), with_builtin({"listed.test"}));
}

TEST_F(AnycastProbeCandidates, BuiltInDomainsFillUpToThree) {
  EXPECT_EQ(anycast_probe_candidates(""), with_builtin({}));
  EXPECT_EQ(anycast_probe_candidates("given.test"), with_builtin({"given.test"}));
}

TEST_F(AnycastProbeCandidates, CacheFileWhileNoListIsInstalled) {
  const std::filesystem::path cache =
      std::filesystem::temp_directory_path() / ("candidates-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(cache);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // probe reads it. The entries also check clean-up: "Cached.test." becomes cached.test and
  // "kws4.other.test" becomes other.test.
  std::ofstream(cache / cf::kDomainCacheFileName) << "Cached.test.\nkws4.other.test\n";
  core::cf_proxy_state().write([&](core::CfProxyState& state) { state.cache_dir = cache.string(); });
  EXPECT_EQ(anycast_probe_candidates("given.test."),
            with_builtin({"given.test", "cached.test", "other.test"}));
  // An installed list replaces the cache file rather than adding to it: cached.test must not
  // appear, though places are free.
  install({"installed.test"}, std::nullopt);
  EXPECT_EQ(anycast_probe_candidates(""), with_builtin({"installed.test"}));
  core::cf_proxy_state().write([](core::CfProxyState& state) { state.cache_dir.clear(); });
  std::filesystem::remove_all(cache);
  install({}, std::nullopt);
  EXPECT_EQ(anycast_probe_candidates(""), with_builtin({}));
}

class CfProxyDomain : public test::FreshEngine {};

TEST_F(CfProxyDomain, CloudflareServiceDomainsTheWorkerAndBuiltInDomains) {
  core::cf_proxy_state().write([](core::CfProxyState& state) {
    state.custom_worker = "relay.example.net";
    state.domains = {"listed.test"};
  });
  EXPECT_TRUE(is_cfproxy_domain("a.workers.dev"));
  EXPECT_TRUE(is_cfproxy_domain("relay.example.net"));
  EXPECT_TRUE(is_cfproxy_domain("kws2.listed.test"));
  // Sharing the first label with the worker relay.example.net is not enough to match.
  EXPECT_FALSE(is_cfproxy_domain("relay.probe.test"));
  EXPECT_FALSE(is_cfproxy_domain("127.0.0.1"));
  EXPECT_FALSE(is_cfproxy_domain(""));
  for (const std::string& builtin : cf::builtin_domain_list()) {
    EXPECT_TRUE(is_cfproxy_domain("kws2." + builtin)) << builtin;
    std::string upper = builtin;
    // `std::toupper` is undefined for negative values, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(is_cfproxy_domain(upper)) << upper;
  }
  // Assigning a default state clears the custom worker along with the list.
  core::cf_proxy_state().write([](core::CfProxyState& state) { state = {}; });
}

}  // namespace
}  // namespace zelpor::engine
