/*
 * Checks how recorded successes and failures turn into a score per domain, where lower is better,
 * and how the scores choose a route. Statistics and routes are kept per target, a DC id with a
 * media flag, and belong to one network generation; the first argument of the record calls names
 * that generation. The tests compare exact scores and exact JSON, so a changed weight or field
 * order shows up here. Each balancer test builds its own object and shares no state with the
 * others.
 */
#include "cloudflare/balancer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace zelpor::cf {
namespace {

// Sets the counters by hand, without a balancer. Successes here do not clear a streak, so the
// result stands for failures that came last.
uint64_t score_after(int successes, int failures_then) {
  DomainStats s;
  for (int i = 0; i < successes; ++i) ++s.useful_success_count;
  for (int i = 0; i < failures_then; ++i) ++s.failure_count, ++s.consecutive_failures;
  return domain_score(s);
}

// The rows fit a base of 250 without a measured RTT, less 15 per success up to 60, plus 20 per
// failure and a streak penalty of 100, 250 or 1000. Two failures in a row give 250 + 40 + 250 =
// 540.
TEST(DomainScore, Table) {
  EXPECT_EQ(score_after(0, 0), 250u);
  EXPECT_EQ(score_after(0, 1), 370u);
  EXPECT_EQ(score_after(0, 2), 540u);
  EXPECT_EQ(score_after(0, 3), 1310u);
  EXPECT_EQ(score_after(4, 0), 190u);
  EXPECT_EQ(score_after(5, 0), 190u);          // bonus capped at 60
  DomainStats after_streak{"d", {}, 1, 3, 0};  // three failures, then a success
  // The streak penalty is gone but the failures still count: 250 - 15 + 3 * 20 = 295.
  EXPECT_EQ(domain_score(after_streak), 295u);
  // Counters at their limits must saturate the score; a sum that wrapped round could make the
  // worst domain look like the best.
  DomainStats huge{"d", 10, UINT64_MAX, UINT64_MAX, UINT32_MAX};
  EXPECT_EQ(domain_score(huge), UINT64_MAX);
  // The RTT of 20 stands in place of the 250, and the bonus of 60 would take the unsigned result
  // below zero.
  DomainStats fast{"d", 20, 4, 0, 0};
  EXPECT_EQ(domain_score(fast), 0u);  // never below zero
}

TEST(DomainBalancerTest, FreshDocumentAndSummary) {
  DomainBalancer b;
  EXPECT_EQ(b.route_status_json(), R"({"current_network_generation":1,"routes":[]})");
  b.set_domains({"a.test", "b.test", "c.test"});
  const auto summary = b.health_summary();
  EXPECT_FALSE(summary.active_domain);
  // A domain that is configured but has no recorded success counts towards the total, not as
  // healthy.
  EXPECT_EQ(summary.healthy_domains, 0u);
  EXPECT_EQ(summary.total_domains, 3u);
  EXPECT_FALSE(summary.min_rtt_ms);
  EXPECT_FALSE(summary.median_rtt_ms);
}

// An active domain is kept while its score is at most 60 above the best one, which stops the route
// from flapping between near equals. The steps test both sides of that limit: exactly 60, then 65.
TEST(DomainBalancerTest, KeepRouteRule) {
  DomainBalancer b;
  // A active at 250 (set by a race win), B at 190 after four successes.
  b.set_active_domain(2, false, "a.test");
  for (int i = 0; i < 4; ++i) b.record_success(0, 2, false, "b.test");
  EXPECT_EQ(b.route(2, false), "a.test");  // 250 <= 190 + 60
  // A: one failure (route moves at once to the best, B), then back by hand.
  b.record_failure(0, 2, false, "a.test");
  EXPECT_EQ(b.route(2, false), "b.test");
  b.set_active_domain(2, false, "a.test");
  // The success ends A's streak, leaving 250 + 20 - 15 = 255, past the limit of 190 + 60 = 250.
  b.record_success(0, 2, false, "a.test");  // A scores 255 with no streak: 65 above B
  EXPECT_EQ(domain_score(*b.stats(2, false, "a.test")), 255u);
  EXPECT_EQ(b.route(2, false), "b.test");
}

// With no other domain to move to, a failing route is better than none.
TEST(DomainBalancerTest, FailureOfOnlyDomainKeepsIt) {
  DomainBalancer b;
  b.set_active_domain(4, true, "only.test");
  b.record_failure(0, 4, true, "only.test");
  EXPECT_EQ(b.route(4, true), "only.test");
  EXPECT_EQ(b.active_domain(4, true), "only.test");
}

// A balancer starts in generation 1. A report from a newer generation discards the old statistics
// and routes before it is counted, and a late report from an older one must not touch the new
// figures.
TEST(DomainBalancerTest, GenerationRules) {
  DomainBalancer b;
  b.record_success(0, 2, false, "a.test");  // 0 = current
  EXPECT_EQ(b.stats(2, false, "a.test")->useful_success_count, 1u);
  b.record_success(3, 1, false, "b.test");  // newer: roll over first
  EXPECT_EQ(b.current_network_generation(), 3u);
  EXPECT_EQ(b.stats(2, false, "a.test"), nullptr);
  EXPECT_FALSE(b.route(2, false));
  b.record_failure(2, 1, false, "b.test");  // older: dropped
  EXPECT_EQ(b.stats(1, false, "b.test")->failure_count, 0u);
  b.set_network_generation(0);
  b.set_network_generation(2);  // any other value, lower too
  EXPECT_EQ(b.current_network_generation(), 2u);
  EXPECT_EQ(b.stats(1, false, "b.test"), nullptr);
}

TEST(DomainBalancerTest, SetDomainsIgnoresOrderCaseAndDecoration) {
  DomainBalancer b;
  b.set_domains({"b.test", "a.test"});
  const auto before = b.domains();
  // Scheme, path, port, the kws2 label, spaces and case all fall away, and the repeated a.test
  // collapses into one entry.
  b.set_domains({"https://A.Test/path", " kws2.B.test:443 ", "a.test"});
  EXPECT_EQ(b.domains(), before);
  EXPECT_EQ(before, (std::vector<std::string>{"a.test", "b.test"}));
  // Neither an address nor an empty string yields a domain, and the new list replaces the old one
  // even when nothing is left.
  b.set_domains({"192.0.2.1", ""});
  EXPECT_TRUE(b.domains().empty());
}

TEST(DomainBalancerTest, SetActiveDomainWithEmptyKeyCreatesNothing) {
  DomainBalancer b;
  b.set_active_domain(2, false, "198.51.100.7:443");
  EXPECT_EQ(b.route_status_json(), R"({"current_network_generation":1,"routes":[]})");
  b.record_success(0, 2, false, "");
  EXPECT_EQ(b.route_status_json(), R"({"current_network_generation":1,"routes":[]})");
}

TEST(DomainBalancerTest, RankedDomainsOrder) {
  DomainBalancer b;
  std::vector<std::string> all;
  for (int i = 0; i < 20; ++i) all.push_back(fmt::format("d{}.test", i));
  b.set_domains(all);
  // Without route or statistics: every domain once, order varies.
  std::set<std::vector<std::string>> orders;
  // Ten shuffles of twenty names could in theory all agree, but the odds are negligible.
  for (int round = 0; round < 10; ++round) {
    auto ranked = b.ranked_domains(2, false);
    auto sorted = ranked;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected = all;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    orders.insert(ranked);
  }
  EXPECT_GT(orders.size(), 1u);

  // Scores are now 370 for d3.test, 235 for d7.test and 250 for the untouched rest. The route
  // leads although it is 135 behind d7.test, more than the margin in KeepRouteRule.
  b.record_failure(0, 2, false, "d3.test");
  b.record_success(0, 2, false, "d7.test");
  b.set_active_domain(2, false, "d3.test");
  const auto ranked = b.ranked_domains(2, false);
  ASSERT_EQ(ranked.size(), 20u);
  EXPECT_EQ(ranked[0], "d3.test");  // route first, even with the worse score
  EXPECT_EQ(ranked[1], "d7.test");
  // Twenty distinct names show that the route is moved to the front, not listed a second time.
  EXPECT_EQ(std::set<std::string>(ranked.begin(), ranked.end()).size(), 20u);

  // Without a configured list the candidates come from the target's own statistics, so another
  // target has none.
  DomainBalancer empty;
  empty.record_success(0, 5, false, "x.test");
  EXPECT_EQ(empty.ranked_domains(5, false), (std::vector<std::string>{"x.test"}));
  EXPECT_TRUE(empty.ranked_domains(1, false).empty());
}

// Targets are sorted by DC id, then non-media before media, whatever the order of the calls. A
// domain made active without any report still gets a ranking row, with zero counts and the base
// score of 250.
TEST(DomainBalancerTest, RouteStatusDocument) {
  DomainBalancer b;
  b.record_failure(0, 2, false, "wss://kws2.a.test/apiws");
  b.record_success(0, -1, true, "b.test");
  b.set_active_domain(2, true, "c.test");
  EXPECT_EQ(
      b.route_status_json(),
      R"({"current_network_generation":1,"routes":[)"
      R"({"dc_id":-1,"is_media":true,"active_domain":"b.test","rankings":[{"domain":"b.test","probe_rtt_ms":null,"useful_success_count":1,"failure_count":0,"consecutive_failures":0,"score":235}]},)"
      R"({"dc_id":2,"is_media":false,"active_domain":"a.test","rankings":[{"domain":"a.test","probe_rtt_ms":null,"useful_success_count":0,"failure_count":1,"consecutive_failures":1,"score":370}]},)"
      R"({"dc_id":2,"is_media":true,"active_domain":"c.test","rankings":[{"domain":"c.test","probe_rtt_ms":null,"useful_success_count":0,"failure_count":0,"consecutive_failures":0,"score":250}]}]})");
  b.reset();
  EXPECT_EQ(b.route_status_json(), R"({"current_network_generation":1,"routes":[]})");
}

// Totals add up over the targets: a.test is healthy through two successes, b.test has only a
// failure, and c.test has a success in one target but an open streak in another.
TEST(DomainBalancerTest, HealthSummaryFoldsTargets) {
  DomainBalancer b;
  b.set_domains({"a.test"});
  b.record_success(0, 1, false, "a.test");
  b.record_success(0, 3, false, "a.test");
  b.record_failure(0, 3, false, "b.test");
  b.record_success(0, 4, false, "c.test");
  b.record_failure(0, 4, true, "c.test");  // a streak in one target makes it unhealthy
  auto summary = b.health_summary();
  EXPECT_TRUE(summary.active_domain);  // some target's route, DC 2 has none
  EXPECT_EQ(summary.healthy_domains, 1u);
  EXPECT_EQ(summary.total_domains, 3u);
  EXPECT_EQ(summary.useful_success_count, 3u);
  EXPECT_EQ(summary.failure_count, 2u);
  // Once DC 2 without media has a route, the summary reports that one ahead of the other targets'
  // routes.
  b.set_active_domain(2, false, "c.test");
  EXPECT_EQ(b.health_summary().active_domain, "c.test");
}

}  // namespace
}  // namespace zelpor::cf
