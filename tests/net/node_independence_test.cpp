/*
 * Checks how connection outcomes are recorded per domain, pooled by network path and used to
 * choose among domains. The Nodes fixture gives each of its tests a fresh tracker, which is fed
 * successes, failures, stalls or samples and then read back as structs, JSON or a selected list.
 * Host names are first reduced to a key, so several can feed one node, and nodes with equal path
 * fingerprints share one group. The last test uses the free functions over the process-wide
 * learned state, and clears that state before and after.
 */
#include "net/node_independence.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "net/learned_state.h"

namespace zelpor::net {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

class Nodes : public testing::Test {
 protected:
  // A missing node is recorded as a failure and replaced by a default one, so the field checks
  // that follow can still run.
  NodeTelemetry node(std::string_view domain) const {
    auto n = t.node_telemetry_for(domain);
    EXPECT_TRUE(n) << domain;
    return n.value_or(NodeTelemetry{});
  }
  nlohmann::json status() const { return nlohmann::json::parse(t.status_json()); }
  NodeIndependenceTracker t;
};

TEST(DomainKey, NodeKeys) {
  // The first label goes only if it is "kws" with digits, optionally followed by a dash and more
  // digits: "kws4-1" is removed, "kws" and "kwsx" stay. Scheme, path, port and letter case don't
  // reach the key. An address literal gives an empty key, even behind such a label as in
  // "kws2.203.0.113.7".
  const std::pair<const char*, const char*> cases[] = {
      {"kws2.Relay.Example", "relay.example"},
      {"kws4-1.relay.example:443/apiws", "relay.example"},
      {" https:// kws1.relay.example/x", "relay.example"},
      {"kwsx.relay.example", "kwsx.relay.example"},
      {"kws.relay.example", "kws.relay.example"},
      {"203.0.113.7", ""},
      {"203.0.113.7:443", ""},
      {"[2001:db8::1]:443", ""},
      {"2001:db8::1", ""},
      {"kws2.203.0.113.7", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(domain_key(in), out) << in;
}

TEST_F(Nodes, DcLabelsShareOneNodeAndLiteralsRecordNothing) {
  t.record_node_success("kws2.relay.example", make_address("104.16.1.1"), "ams");
  t.record_node_failure("kws4-1.relay.example", std::nullopt);
  t.record_node_failure("198.51.100.1", make_address("198.51.100.1"));
  t.record_node_stall("", 5);
  const auto s = t.status();
  // Four calls leave one node. The two labelled names share a key, while the address literal and
  // the empty name have none and are ignored.
  ASSERT_EQ(s.total_nodes, 1u);
  EXPECT_EQ(s.nodes[0].domain, "relay.example");
  EXPECT_EQ(s.nodes[0].success_count, 1u);
  EXPECT_EQ(s.nodes[0].failure_count, 1u);
}

TEST_F(Nodes, FailureWithoutAddressOnNewNode) {
  t.record_node_failure("fresh.example", std::nullopt);
  const auto n = node("fresh.example");
  EXPECT_EQ(n.failure_count, 1u);
  EXPECT_EQ(n.consecutive_failures, 1u);
  // Without an address there is no fingerprint, so the node joins no group and its score stays 0.0
  // although its only outcome was a failure.
  EXPECT_FALSE(n.path_fingerprint);
  EXPECT_EQ(n.failure_correlation_score, 0.0);
  EXPECT_TRUE(status()["path_groups"].empty());
}

TEST_F(Nodes, StallThenFailureThenSuccess) {
  // A stall counts as a failure, and its bytes also go into the running total.
  t.record_node_stall("s.example", 10);
  EXPECT_EQ(node("s.example").bytes_before_stall, 10u);
  EXPECT_EQ(node("s.example").total_bytes_transferred, 10u);
  EXPECT_EQ(node("s.example").failure_count, 1u);
  t.record_node_failure("s.example", std::nullopt);
  // A plain failure clears the stall's byte count but leaves the total alone.
  EXPECT_EQ(node("s.example").bytes_before_stall, 0u);
  EXPECT_EQ(node("s.example").total_bytes_transferred, 10u);
  t.record_node_failure("s.example", make_address("10.1.2.3"));
  t.record_node_success("s.example", make_address("10.1.2.3"), "  fra ");
  const auto n = node("s.example");
  EXPECT_EQ(n.consecutive_failures, 0u);
  // The three failures are the stall and the two plain ones. A success resets only the consecutive
  // count.
  EXPECT_EQ(n.failure_count, 3u);
  EXPECT_EQ(n.success_count, 1u);
  EXPECT_EQ(n.colo, "FRA");
  EXPECT_EQ(n.path_fingerprint->colo, "FRA");
  t.record_node_transfer("s.example", UINT64_MAX);
  // The total stops at its maximum. Wrapping around, 10 + UINT64_MAX would give 9.
  EXPECT_EQ(node("s.example").total_bytes_transferred, UINT64_MAX);
}

TEST_F(Nodes, FingerprintFields) {
  t.record_node_success("a.example", make_address("10.1.2.3"), " \t");
  auto n = node("a.example");
  EXPECT_EQ(n.colo, "UNKNOWN");
  EXPECT_EQ(*n.path_fingerprint, (PathFingerprint{"IPv4", "10.1.0.0/16", "UNKNOWN", "AS-DIRECT (IPv4)"}));
  EXPECT_EQ(n.resolved_ip, "10.1.2.3");
  EXPECT_EQ(n.family, "IPv4");

  t.record_node_success("b.example", make_address("2001:db8::1"), "lhr");
  n = node("b.example");
  // An IPv6 path is the /32, with each group padded to four digits: "2001:db8" is written
  // "2001:0db8".
  EXPECT_EQ(*n.path_fingerprint, (PathFingerprint{"IPv6", "2001:0db8::/32", "LHR", "AS-DIRECT (IPv6)"}));
  EXPECT_EQ(n.path_fingerprint->key(), "IPv6|2001:0db8::/32|LHR|AS-DIRECT (IPv6)");

  // Neighbouring rows mark the edges of the labelled ranges: 104.31 is inside and 104.32 outside,
  // 2a06:98ff inside and 2a06:9900 outside.
  const std::pair<const char*, const char*> labels[] = {
      {"104.16.0.1", "AS13335 (Cloudflare)"},
      {"104.31.255.1", "AS13335 (Cloudflare)"},
      {"104.32.0.1", "AS-DIRECT (IPv4)"},
      {"172.71.0.1", "AS13335 (Cloudflare)"},
      {"162.159.0.1", "AS13335 (Cloudflare)"},
      {"8.8.8.8", "AS-DIRECT (IPv4)"},
      {"2606:4700::1", "AS13335 (Cloudflare IPv6)"},
      {"2a06:98ff::1", "AS13335 (Cloudflare IPv6)"},
      {"2a06:9900::1", "AS-DIRECT (IPv6)"},
      {"::1", "AS-DIRECT (IPv6)"},
  };
  for (const auto& [ip, label] : labels) EXPECT_EQ(asn_label_for_ip(make_address(ip)), label) << ip;
}

TEST_F(Nodes, SharedPathPoolsOutcomes) {
  t.record_node_success("one.example", make_address("104.16.1.1"), "AMS");
  t.record_node_success("two.example", make_address("104.16.9.9"), "ams");
  // These failures carry no address, so they count against the path two.example was last seen on.
  t.record_node_failure("two.example", std::nullopt);
  t.record_node_failure("two.example", std::nullopt);
  // The two addresses share a /16 and the colo is compared in upper case, so both nodes are in one
  // group. It has 2 successes and 2 failures, 2 / 4 = 0.5, and one.example gets that score without
  // having failed itself.
  EXPECT_EQ(node("one.example").failure_correlation_score, 0.5);
  EXPECT_EQ(node("two.example").failure_correlation_score, 0.5);
  const auto doc = status();
  ASSERT_EQ(doc["path_groups"].size(), 1u);
  EXPECT_EQ(doc["path_groups"][0],
            nlohmann::json::parse(R"j({"fingerprint_key":"IPv4|104.16.0.0/16|AMS|AS13335 (Cloudflare)",)j"
                                  R"j("family":"IPv4","ip_prefix":"104.16.0.0/16","colo":"AMS",)j"
                                  R"j("asn":"AS13335 (Cloudflare)","node_count":2,"total_successes":2,)j"
                                  R"j("total_failures":2,"failure_rate":0.5,"is_blocked":false})j"));
  // One path group over two nodes gives 1 / 2 = 0.5.
  EXPECT_EQ(doc["diversity_ratio"], 0.5);
  EXPECT_EQ(doc["total_nodes"], 2);
  EXPECT_EQ(doc["nodes"][0]["domain"], "one.example");
  EXPECT_EQ(doc["nodes"][1]["domain"], "two.example");
}

TEST_F(Nodes, BlockedNeedsTwoFailuresAndNoSuccess) {
  t.record_node_failure("d.example", make_address("5.5.5.5"));
  EXPECT_EQ(status()["path_groups"][0]["is_blocked"], false);
  // A different address in the same /16 adds to the same group, which now has two failures and no
  // success.
  t.record_node_failure("d.example", make_address("5.5.5.6"));
  EXPECT_EQ(status()["path_groups"][0]["is_blocked"], true);
}

// With no nodes the ratio is 1.0. One node without a path gives 0.0, as the next test shows.
TEST_F(Nodes, EmptyStatusDocument) {
  EXPECT_EQ(t.status_json(), R"({"total_nodes":0,"nodes":[],"path_groups":[],"diversity_ratio":1.0})");
}

TEST_F(Nodes, NodeDocumentKeyOrder) {
  t.record_node_failure("n.example", std::nullopt);
  EXPECT_EQ(
      t.status_json(),
      R"({"total_nodes":1,"nodes":[{"domain":"n.example","resolved_ip":null,"family":null,"colo":"UNKNOWN",)"
      R"("asn":"UNKNOWN","bytes_before_stall":0,"total_bytes_transferred":0,"downlink_ewma_bps":0.0,)"
      R"("downlink_samples":0,"success_count":0,"failure_count":1,"consecutive_failures":1,)"
      R"("path_fingerprint":null,"failure_correlation_score":0.0}],"path_groups":[],"diversity_ratio":0.0})");
}

TEST_F(Nodes, SelectionPrefersDistinctUnblockedPaths) {
  t.record_node_success("a.example", make_address("104.16.1.1"), "AMS");
  t.record_node_success("b.example", make_address("104.16.2.2"), "AMS");
  t.record_node_failure("d.example", make_address("5.5.5.5"));
  t.record_node_failure("d.example", make_address("5.5.5.5"));
  const std::vector<std::string> list{"a.example", "b.example", "c.example", "d.example"};
  // The names a and b share a path, c has no record and counts as a path of its own, and d is on a
  // blocked one. One name per usable path comes first, a and c; then b fills up as a repeat, and d
  // comes last.
  EXPECT_EQ(t.path_fingerprint_for(list, 4),
            (std::vector<std::string>{"a.example", "c.example", "b.example", "d.example"}));
  // With a third failure in a row d is left out altogether, although the limit of 4 still has room
  // for it.
  t.record_node_failure("d.example", std::nullopt);
  EXPECT_EQ(t.path_fingerprint_for(list, 4),
            (std::vector<std::string>{"a.example", "c.example", "b.example"}));
  EXPECT_EQ(t.path_fingerprint_for(list, 1), (std::vector<std::string>{"a.example"}));
  EXPECT_TRUE(t.path_fingerprint_for(list, 0).empty());
  EXPECT_TRUE(t.path_fingerprint_for({}, 4).empty());
}

TEST_F(Nodes, SelectionFallsBackToFirst) {
  for (int i = 0; i < 3; ++i) {
    t.record_node_failure("x.example", make_address("5.5.5.5"));
    t.record_node_failure("y.example", make_address("5.5.5.5"));
  }
  // Both names have failed three times in a row and would be left out. The first is returned all
  // the same, so a list that isn't empty never gives an empty choice.
  EXPECT_EQ(t.path_fingerprint_for({"x.example", "y.example"}, 4), (std::vector<std::string>{"x.example"}));
}

TEST_F(Nodes, UnrecordedDomainsAndWorkersHosts) {
  EXPECT_EQ(t.path_fingerprint_for({"p.example", "q.example"}, 4),
            (std::vector<std::string>{"p.example", "q.example"}));
  // Unrecorded names under workers.dev count as one shared path, so with a limit of 2 the second
  // of them gives way to c.example. Below, with nothing else to choose from, both are returned.
  EXPECT_EQ(t.path_fingerprint_for({"a.workers.dev", "b.workers.dev", "c.example"}, 2),
            (std::vector<std::string>{"a.workers.dev", "c.example"}));
  EXPECT_EQ(t.path_fingerprint_for({"a.workers.dev", "b.workers.dev"}, 4),
            (std::vector<std::string>{"a.workers.dev", "b.workers.dev"}));
}

TEST_F(Nodes, DownlinkSamples) {
  const auto t0 = NodeIndependenceTracker::Clock::now();
  // One byte short of 524288, the smallest sample that counts. A sample that is too small is
  // ignored and creates no node.
  t.record_downlink_sample("dl.example", 524287, 1s, t0);
  EXPECT_FALSE(t.node_telemetry_for("dl.example"));
  // A duration of zero is raised to 1 ms, which avoids a division by zero. The first accepted
  // sample sets the average outright.
  t.record_downlink_sample("dl.example", 1048576, 0s, t0);
  EXPECT_DOUBLE_EQ(node("dl.example").downlink_ewma_bps, 1048576 / 0.001);
  t.record_downlink_sample("dl.example", 1048576, 1s, t0);
  // A new sample weighs 0.3 and the old average 0.7: 314572.8 + 734003200 = 734317772.8.
  EXPECT_DOUBLE_EQ(node("dl.example").downlink_ewma_bps, 0.3 * 1048576 + 0.7 * (1048576 / 0.001));
  EXPECT_EQ(node("dl.example").downlink_samples, 2u);
  // The estimate counts as recent for less than 600 seconds after its sample; at exactly 600 it is
  // gone.
  EXPECT_TRUE(t.recent_downlink_bps("dl.example", t0 + 599s));
  EXPECT_FALSE(t.recent_downlink_bps("dl.example", t0 + 600s));
  t.record_node_failure("dl.example", std::nullopt);
  // The sample is only a second old here, but a failure since then withholds the estimate.
  EXPECT_FALSE(t.recent_downlink_bps("dl.example", t0 + 1s));
  EXPECT_FALSE(t.recent_downlink_bps("none.example", t0));
}

TEST_F(Nodes, RecordAddressAndReset) {
  t.record_node_address("addr.example", make_address("10.9.8.7"));
  auto n = node("addr.example");
  // Recording an address alone gives the node a path without counting an outcome.
  EXPECT_EQ(n.success_count + n.failure_count, 0u);
  EXPECT_EQ(n.path_fingerprint->key(), "IPv4|10.9.0.0/16|UNKNOWN|AS-DIRECT (IPv4)");
  t.reset_node_telemetry();
  EXPECT_EQ(t.status().total_nodes, 0u);
}

TEST(ColoFromHeaders, Table) {
  using H = std::map<std::string, std::string>;
  // The suffix of cf-ray is tried first, then cf-colo, then x-colo. A suffix that is blank or too
  // long, like the seven letters of "abcdefg", passes the choice on. A cf-colo that is present but
  // blank does not: the result is UNKNOWN even though x-colo has a value.
  const std::pair<H, const char*> cases[] = {
      {H{{"cf-ray", "8a1b2c3d4e5f6a7b-ams"}}, "AMS"},
      {H{{"cf-ray", "8a1b2c3d4e5f6a7b"}, {"cf-colo", "  fra "}}, "FRA"},
      {H{{"cf-ray", "8a1b-abcdefg"}, {"cf-colo", "lhr"}, {"x-colo", "cdg"}}, "LHR"},
      {H{{"cf-ray", "8a1b-abcdefg"}, {"x-colo", "cdg"}}, "CDG"},
      {H{{"cf-ray", "8a1b- "}, {"x-colo", "cdg"}}, "CDG"},
      {H{{"cf-colo", "   "}, {"x-colo", "cdg"}}, "UNKNOWN"},
      {H{{"x-colo", ""}}, "UNKNOWN"},
      {H{}, "UNKNOWN"},
  };
  for (const auto& [headers, want] : cases) EXPECT_EQ(colo_from_headers(headers), want);
  // Another map type works as well, and the part of cf-ray before the dash is not checked.
  std::unordered_map<std::string, std::string> unordered{{"cf-ray", "x-sjc"}};
  EXPECT_EQ(colo_from_headers(unordered), "SJC");
}

TEST(EngineTracker, LockedWrappers) {
  learned_state().reset_node_telemetry();
  record_node_success("kws1.engine.example", make_address("104.16.1.1"), "ams");
  // The stall is given without the kws1 label, yet it reaches the node created above and becomes
  // its one failure.
  record_node_stall("engine.example", 3);
  EXPECT_EQ(node_telemetry_for("engine.example")->failure_count, 1u);
  EXPECT_EQ(path_fingerprint_for({"engine.example"}, 4), (std::vector<std::string>{"engine.example"}));
  EXPECT_EQ(nlohmann::json::parse(node_independence_status())["total_nodes"], 1);
  learned_state().reset_node_telemetry();
  EXPECT_EQ(node_independence_status(),
            R"({"total_nodes":0,"nodes":[],"path_groups":[],"diversity_ratio":1.0})");
}

}  // namespace
}  // namespace zelpor::net
