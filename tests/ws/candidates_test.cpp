/*
 * Checks how dial candidates are paced and ordered: the delay between starts, the place of
 * Cloudflare IPv6 addresses, and the merging of the two address families. The first two tests pass
 * their input straight to the functions. The fixture tests go through process-wide state,
 * installing a network profile or setting an engine flag and then reading the result, so the order
 * of their steps matters.
 */
#include "ws/candidates.h"
#include "ws/race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/network_profile.h"
#include "core/settings.h"
#include "engine/network_profile.h"
#include "support/fresh_engine.h"

namespace zelpor::ws {
namespace {

using std::chrono::milliseconds;
namespace ip = boost::asio::ip;

TEST(CandidateStagger, Table) {
  struct Case {
    uint64_t delay;
    int64_t srtt;
    bool mobile;
    int expected_ms;
  } cases[] = {
      {30, 0, false, 50}, {74, 0, false, 50},           {75, 0, false, 100},        {5000, 0, false, 2000},
      {0, 40, false, 80}, {0, 1000, false, 800},        {0, 300, true, 300},        {0, 0, false, 150},
      {0, -1, true, 180}, {UINT64_MAX, 0, false, 2000}, {0, INT64_MAX, false, 800},
  };
  // An explicit delay takes precedence and is rounded to the nearest 50 ms, so 74 gives 50 and 75
  // gives 100, with a ceiling of 2000. With a delay of 0 the round-trip time is doubled, 40 giving
  // 80, up to 800, or 300 on mobile. With no positive round-trip time the result is 150, or 180 on
  // mobile. The extreme values must reach the ceilings without overflowing.
  for (const auto& c : cases)
    EXPECT_EQ(candidate_stagger_for(c.delay, c.srtt, c.mobile), milliseconds(c.expected_ms))
        << c.delay << " " << c.srtt;
}

TEST(CloudflareIpv6Key, StableSortMovesCloudflareLast) {
  std::vector<ip::address> list = {ip::make_address("2606:4700::1"), ip::make_address("104.16.0.1"),
                                   ip::make_address("2001:db8::1")};
  std::stable_sort(list.begin(), list.end(), cmp_cloudflare_ipv6);
  EXPECT_EQ(list[0], ip::make_address("104.16.0.1"));
  EXPECT_EQ(list[1], ip::make_address("2001:db8::1"));
  EXPECT_EQ(list[2], ip::make_address("2606:4700::1"));
  // These eight second groups make up 2a06:98c0::/29; 98c8 below is the first one outside it.
  for (int g = 0x98c0; g <= 0x98c7; ++g) {
    char text[32];
    std::snprintf(text, sizeof text, "2a06:%x::1", g);
    EXPECT_TRUE(is_cloudflare_ipv6(ip::make_address(text))) << text;
  }
  EXPECT_FALSE(is_cloudflare_ipv6(ip::make_address("2a06:98c8::1")));
  EXPECT_FALSE(is_cloudflare_ipv6(ip::make_address("104.16.0.1")));
}

// Installs a profile for one test on a fresh engine.
class WithProfile : public test::FreshEngine {
 protected:
  // Edits a copy of the current profile, so fields set by an earlier install in the same test
  // carry over. The plain function pointer accepts only lambdas without captures.
  void install(void (*change)(core::NetworkProfile&)) {
    auto profile = core::network_profile_snapshot();
    change(profile);
    engine::apply_network_profile(profile);
  }
};

TEST_F(WithProfile, CandidateStaggerFollowsTheInstalledProfile) {
  EXPECT_EQ(candidate_stagger(), milliseconds(150));
  install([](core::NetworkProfile& p) { p.happy_eyeballs_delay_ms = 75; });
  EXPECT_EQ(candidate_stagger(), milliseconds(100));
  install([](core::NetworkProfile& p) {
    // The 75 from the previous install would otherwise still decide the result.
    p.happy_eyeballs_delay_ms = 0;
    p.transport_sli.smoothed_rtt_ms = 40;
  });
  EXPECT_EQ(candidate_stagger(), milliseconds(80));
  install([](core::NetworkProfile& p) {
    p.transport_sli.smoothed_rtt_ms = -1;
    p.transport = "CELLULAR";
    p.cellular = true;
  });
  EXPECT_EQ(candidate_stagger(), milliseconds(180));
}

TEST_F(WithProfile, MergeAddressesByFamily) {
  const std::vector<ip::address> v4 = {ip::make_address("104.16.0.1"), ip::make_address("104.16.0.2")};
  const std::vector<ip::address> v6 = {ip::make_address("2606:4700::1"), ip::make_address("2001:db8::1")};
  auto joined = [](std::vector<ip::address> a, const std::vector<ip::address>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The default profile keeps IPv4 only.
  EXPECT_EQ(merge_addresses_by_family(v4, v6), v4);
  core::engine_settings().ipv6_only_network.store(true);
  EXPECT_EQ(merge_addresses_by_family(v4, v6), v4);
  install([](core::NetworkProfile& p) { p.ip_family_preference = "DUAL_STACK"; });
  // Order within a family is kept: the Cloudflare address stays first in v6, as merging does not
  // sort it last.
  EXPECT_EQ(merge_addresses_by_family(v4, v6), joined(v6, v4));
  core::engine_settings().ipv6_only_network.store(false);
  EXPECT_EQ(merge_addresses_by_family(v4, v6), joined(v4, v6));
  install([](core::NetworkProfile& p) { p.ip_family_preference = "IPV6_FIRST"; });
  EXPECT_EQ(merge_addresses_by_family(v4, v6), joined(v6, v4));
}

}  // namespace
}  // namespace zelpor::ws
