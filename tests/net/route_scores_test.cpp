/*
 * Checks how a host's candidate addresses are ordered from what earlier connection attempts
 * taught. Outcomes are recorded under a generation and a host, counted per address family, and
 * used by rank_route_candidates to put one family ahead of the other, while a counter rotates the
 * order. This state is reached through free functions and outlives a test, so the fixture resets
 * it before and after each one.
 */
#include "net/route_scores.h"

#include <gtest/gtest.h>

#include "net/learned_state.h"
#include "net/recovery.h"

namespace zelpor::net {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

tcp::endpoint ep(const char* ip, uint16_t port = 443) { return {make_address(ip), port}; }

// Ports are dropped, so comparisons see the addresses and their order alone.
std::vector<std::string> texts(const std::vector<tcp::endpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.address().to_string());
  return out;
}

class RouteScores : public testing::Test {
 protected:
  void SetUp() override { learned_state().reset_route_state(); }
  void TearDown() override {
    // Switched off by its own call, since a flag left on would put IPv6 first in later tests of
    // the same process.
    set_ipv6_only_network(false);
    learned_state().reset_route_state();
  }
  const uint64_t gen = 7;
};

TEST_F(RouteScores, SingleCandidateUnchanged) {
  record_route_outcome(gen, "h", make_address("1.1.1.1"), EstablishmentStage::Tcp);
  rotation_counters().address = 5;
  // Neither the IPv4 failure nor the counter can move a lone address: 5 modulo 1 is 0.
  const std::vector<tcp::endpoint> one{ep("2606:4700::1")};
  EXPECT_EQ(rank_route_candidates(gen, "h", one), one);
  EXPECT_TRUE(rank_route_candidates(gen, "h", {}).empty());
}

TEST_F(RouteScores, OrderingTable) {
  // [IPv6 a (Cloudflare), IPv4 b, IPv6 c (elsewhere), IPv4 d]
  const std::vector<tcp::endpoint> list{ep("2606:4700::a"), ep("10.0.0.2"), ep("2001:db8::c"),
                                        ep("10.0.0.4")};
  // With no failures and the counter at 0, IPv4 leads in input order, and the Cloudflare address
  // drops behind the other IPv6 one.
  EXPECT_EQ(texts(rank_route_candidates(gen, "h", list)),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.4", "2001:db8::c", "2606:4700::a"}));

  // One IPv4 failure and no IPv6 failure: IPv6 first, rotated, not sorted.
  record_route_outcome(gen, "H", make_address("10.0.0.2"), EstablishmentStage::Tcp);
  EXPECT_EQ(texts(rank_route_candidates(gen, "h", list)),
            (std::vector<std::string>{"2606:4700::a", "2001:db8::c", "10.0.0.2", "10.0.0.4"}));

  // Both families failing keeps IPv4 first.
  record_route_outcome(gen, "h", make_address("2001:db8::c"), EstablishmentStage::Tls);
  EXPECT_EQ(texts(rank_route_candidates(gen, "h", list))[0], "10.0.0.2");

  // Another generation is another table entry.
  record_route_outcome(2, "other", make_address("10.0.0.2"), EstablishmentStage::Tcp);
  EXPECT_EQ(texts(rank_route_candidates(3, "other", list))[0], "10.0.0.2");
  EXPECT_EQ(texts(rank_route_candidates(2, "other", list))[0], "2606:4700::a");
}

TEST_F(RouteScores, ReadyRestoresIpv4First) {
  const std::vector<tcp::endpoint> list{ep("2001:db8::1"), ep("10.0.0.1")};
  record_route_outcome(gen, "h", make_address("10.0.0.1"), EstablishmentStage::Tcp);
  EXPECT_EQ(texts(rank_route_candidates(gen, "h", list))[0], "2001:db8::1");
  // Reaching Ready sets the IPv4 failure count back to 0 and stores 42 as the family's last ready
  // time, which undoes the demotion seen just above.
  record_route_address(gen, "h", make_address("10.0.0.1"), EstablishmentStage::Ready, 42);
  EXPECT_EQ(texts(rank_route_candidates(gen, "h", list))[0], "10.0.0.1");
  EXPECT_EQ(route_failure_count(gen, "h", AddressFamily::IPv4), 0u);
  EXPECT_EQ(route_last_ready_ms(gen, "h", AddressFamily::IPv4), 42u);
}

TEST_F(RouteScores, RotationAndIpv6OnlyNetwork) {
  rotation_counters().address = 5;
  const std::vector<tcp::endpoint> v4{ep("10.0.0.1"), ep("10.0.0.2"), ep("10.0.0.3")};
  // The counter is taken modulo the list size: 5 modulo 3 is 2, so the list starts at its third
  // address.
  EXPECT_EQ(texts(rank_route_candidates(gen, "h", v4)),
            (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));

  rotation_counters().address = 1;
  set_ipv6_only_network(true);
  const std::vector<tcp::endpoint> mixed{ep("10.0.0.1"), ep("2606:4700::1"), ep("10.0.0.2"),
                                         ep("2001:db8::2")};
  // The flag puts IPv6 ahead with no failure on record, and with the counter at 1 each family's
  // pair comes out swapped.
  EXPECT_EQ(texts(rank_route_candidates(gen, "h", mixed)),
            (std::vector<std::string>{"2001:db8::2", "2606:4700::1", "10.0.0.2", "10.0.0.1"}));
}

TEST_F(RouteScores, StagesClimbAndFailuresForget) {
  const auto a = make_address("10.0.0.9");
  record_route_address(gen, "h", a, EstablishmentStage::Tcp, 5);
  record_route_address(gen, "h", a, EstablishmentStage::Wss, 9);
  record_route_address(gen, "h", a, EstablishmentStage::Tcp, 3);
  EXPECT_FALSE(address_reached_ready(gen, "h", a));
  record_route_address(gen, "h", a, EstablishmentStage::Ready, 12);
  EXPECT_TRUE(address_reached_ready(gen, "h", a));
  record_route_outcome(gen, "h", a, EstablishmentStage::Tls);
  // One Tls failure takes the ready mark away again and adds 1 to the family's count.
  EXPECT_FALSE(address_reached_ready(gen, "h", a));
  EXPECT_EQ(route_failure_count(gen, "h", AddressFamily::IPv4), 1u);
  EXPECT_EQ(route_failure_count(gen, "nothing", AddressFamily::IPv6), 0u);
}

TEST_F(RouteScores, FingerprintAndResolverRotation) {
  EXPECT_EQ(current_tls_fingerprint(), "chrome");
  rotation_counters().tls_fingerprint = 1;
  EXPECT_EQ(current_tls_fingerprint(), "firefox");
  rotation_counters().tls_fingerprint = 5;
  EXPECT_EQ(current_tls_fingerprint(), "safari");
  learned_state().reset_route_state();
  EXPECT_EQ(current_tls_fingerprint(), "chrome");

  rotation_counters().resolver = 4;
  // 4 modulo 3 is 1, so the list starts at its second entry.
  EXPECT_EQ(rotate_by_resolver_rotation({"a", "b", "c"}), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(rotate_by_resolver_rotation({"a"}), (std::vector<std::string>{"a"}));
}

TEST_F(RouteScores, ResetClearsEverything) {
  record_route_outcome(gen, "h", make_address("10.0.0.1"), EstablishmentStage::Tcp);
  decide_recovery(engine_recovery_policy(), "h", RecoveryCause::TcpTimeout, 5);
  rotation_counters().address = 3;
  rotation_counters().resolver = 3;
  learned_state().reset_route_state();
  EXPECT_EQ(route_failure_count(gen, "h", AddressFamily::IPv4), 0u);
  EXPECT_EQ(engine_recovery_policy().size(), 0u);
  EXPECT_EQ(address_rotation(), 0u);
  EXPECT_EQ(resolver_rotation(), 0u);
}

}  // namespace
}  // namespace zelpor::net
