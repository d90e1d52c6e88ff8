#include "ws/candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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
      {30, 0, false, 50},   {74, 0, false, 50},    {75, 0, false, 100},  {5000, 0, false, 2000},
      {0, 40, false, 80},   {0, 1000, false, 800}, {0, 300, true, 300},  {0, 0, false, 150},
      {0, -1, true, 180},   {UINT64_MAX, 0, false, 2000}, {0, INT64_MAX, false, 800},
  };
  for (const auto& c : cases)
    EXPECT_EQ(candidate_stagger_for(c.delay, c.srtt, c.mobile), milliseconds(c.expected_ms))
        << c.delay << " " << c.srtt;
}

TEST(CloudflareIpv6Key, StableSortMovesCloudflareLast) {
  std::vector<ip::address> list = {ip::make_address("2606:4700::1"),
                                   ip::make_address("104.16.0.1"),
                                   ip::make_address("2001:db8::1")};
  std::stable_sort(list.begin(), list.end(), cmp_cloudflare_ipv6);
  EXPECT_EQ(list[0], ip::make_address("104.16.0.1"));
  EXPECT_EQ(list[1], ip::make_address("2001:db8::1"));
  EXPECT_EQ(list[2], ip::make_address("2606:4700::1"));
  for (int g = 0x98c0; g <= 0x98c7; ++g) {
    char text[32];
    std::snprintf(text, sizeof text, "2a06:%x::1", g);
    EXPECT_TRUE(is_cloudflare_ipv6(ip::make_address(text))) << text;
  }
  EXPECT_FALSE(is_cloudflare_ipv6(ip::make_address("2a06:98c8::1")));
  EXPECT_FALSE(is_cloudflare_ipv6(ip::make_address("104.16.0.1")));
}

}  // namespace
}  // namespace zelpor::ws
