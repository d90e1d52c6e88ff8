/*
 * Drives a RouteSupervisor through intents, transitions, app results and trust settings, and
 * compares its getters, its JSON snapshot and the exact text it writes to stderr. A change of
 * route raises the generation by one, starting from 1, logs one line and adds a trace entry; an
 * intent for the route already held neither logs nor raises it. Leases from effective_route_intent
 * are tested against later changes, some of them made through free functions in core rather than
 * on the supervisor.
 */
#include "net/supervisor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

namespace zelpor::net {
namespace {

// Compared as text, not as parsed JSON, so key order and spacing count too.
constexpr const char* kFreshSnapshot =
    R"({"generation":1,"intent_mode":0,"intent_generation":1,"stage_code":0,"stage_name":"None",)"
    R"("effective_route":"Not connected","operator":"None","is_private":false,"trust_boundary_maintained":true,)"
    R"("allow_public_relay_fallback":false,"transport_ready":false,"app_ready":false,"supports_udp":false,)"
    R"("last_app_error":"","app_success_count":0,"app_failure_count":0,"route_id":"none","candidates":[],)"
    R"("trace":[]})";

class Supervisor : public testing::Test {
 protected:
  void SetUp() override {
    // A constant clock lets the trace timestamp be compared exactly.
    sup.set_wall_clock([] { return uint64_t{1700000000123}; });
  }
  // Runs f and returns what it wrote to stderr; some callers ignore the result and just keep the
  // output quiet. Calls must not nest, because gtest allows one stderr capture at a time.
  std::string logged(auto&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
  RouteSupervisor sup;
};

TEST_F(Supervisor, FreshSnapshot) { EXPECT_EQ(sup.snapshot_json(), kFreshSnapshot); }

TEST_F(Supervisor, IntentFourSelectsWarpOnce) {
  EXPECT_EQ(logged([&] { sup.set_intent(4, 1, true); }),
            "RouteSupervisor [gen=2]: transition [None] -> [WARP AmneziaWG], reason: set_intent\n");
  EXPECT_EQ(sup.stage_code(), 2u);
  EXPECT_EQ(sup.generation(), 2u);
  EXPECT_TRUE(sup.effective_route_intent());
  EXPECT_TRUE(sup.supports_udp());
  sup.set_transport_ready(true);
  sup.record_app_result(true);
  // Repeating the same intent makes no transition, yet it drops both ready flags. The success
  // count of 1 survives, as the snapshot below shows.
  EXPECT_EQ(logged([&] { sup.set_intent(4, 1, true); }), "");
  EXPECT_EQ(sup.generation(), 2u);
  EXPECT_FALSE(sup.transport_ready());
  EXPECT_FALSE(sup.app_ready());

  const auto doc = nlohmann::json::parse(sup.snapshot_json());
  EXPECT_EQ(doc["stage_name"], "WARP AmneziaWG");
  EXPECT_EQ(doc["effective_route"], "WARP AmneziaWG (Anycast)");
  EXPECT_EQ(doc["operator"], "Cloudflare Anycast");
  EXPECT_EQ(doc["route_id"], "warp_awg");
  EXPECT_EQ(doc["candidates"], nlohmann::json::array({"warp_awg"}));
  EXPECT_EQ(doc["app_success_count"], 1);
  // The trace names routes by id, where the log line uses display names.
  EXPECT_EQ(
      doc["trace"][0],
      nlohmann::json::parse(R"({"generation":2,"timestamp_ms":1700000000123,"from":"none","to":"warp_awg",)"
                            R"("reason":"set_intent"})"));

  EXPECT_EQ(logged([&] { sup.set_intent(3, 1, true); }),
            "RouteSupervisor [gen=3]: transition [WARP AmneziaWG] -> [None], reason: set_intent\n");
  EXPECT_FALSE(sup.supports_udp());
  EXPECT_EQ(sup.current_route(), SupervisedRoute::None);
}

TEST_F(Supervisor, LeaseGoesStale) {
  // Each change on its own must outdate a lease, including a new intent generation with the same
  // mode and a new mode with the same intent generation.
  const std::function<void()> changes[] = {
      [] { core::bump_configuration_generation(); }, [] { core::bump_routing_generation(); },
      [] { core::bump_network_generation(); },       [this] { sup.set_intent(4, 8, true); },
      [this] { sup.set_intent(5, 7, true); },
  };
  for (const auto& change : changes) {
    // Puts mode 4 and intent generation 7 back after the previous round, so that each lease starts
    // out current.
    logged([&] { sup.set_intent(4, 7, true); });
    auto lease = sup.effective_route_intent();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->intent_generation, 7u);
    EXPECT_TRUE(sup.intent_is_current(*lease));
    logged(change);
    EXPECT_FALSE(sup.intent_is_current(*lease));
  }
}

TEST_F(Supervisor, RefreshCodes) {
  EXPECT_EQ(logged([&] { EXPECT_EQ(sup.refresh_route("idle"), 0u); }), "");  // route None
  logged([&] { sup.set_intent(4, 1, false); });
  // The third argument of set_intent decides the result: with false the refresh keeps the route
  // and returns 2, its stage code; with true, below, it falls back to None and returns 0.
  EXPECT_EQ(logged([&] { EXPECT_EQ(sup.refresh_route("r"), 2u); }), "");
  sup.set_intent(4, 1, true);  // same route: no transition
  EXPECT_EQ(logged([&] { EXPECT_EQ(sup.refresh_route(""), 0u); }),
            "RouteSupervisor [gen=3]: transition [WARP AmneziaWG] -> [None], reason: \n");
}

TEST_F(Supervisor, TraceKeepsLatest32) {
  logged([&] {
    // Alternating from WarpAwg makes each call a real change, so 40 calls take the generation from
    // 1 to 41. The last 32 entries are then generations 10 to 41.
    for (int i = 0; i < 40; ++i)
      sup.transition(i % 2 == 0 ? SupervisedRoute::WarpAwg : SupervisedRoute::None, "t");
  });
  const auto trace = sup.trace();
  ASSERT_EQ(trace.size(), 32u);
  for (size_t i = 0; i < trace.size(); ++i) EXPECT_EQ(trace[i].generation, 10 + i);
  EXPECT_EQ(sup.generation(), 41u);
  const auto doc = nlohmann::json::parse(sup.snapshot_json());
  ASSERT_EQ(doc["trace"].size(), 32u);
  EXPECT_EQ(doc["trace"][0]["generation"], 10);
  EXPECT_EQ(doc["trace"][31]["generation"], 41);
}

TEST_F(Supervisor, ControlCharactersEscaped) {
  sup.record_app_result(false, std::string_view("say \"hi\"\\\n\r\t\x01\x1f", 14));
  const std::string json = sup.snapshot_json();
  // Newline, carriage return and tab have short escapes in JSON; 0x01 and 0x1f have none and need
  // the four-digit form.
  EXPECT_NE(json.find(R"("last_app_error":"say \"hi\"\\\n\r\t\u0001\u001f")"), std::string::npos) << json;
  EXPECT_EQ(nlohmann::json::parse(json)["last_app_error"], std::string("say \"hi\"\\\n\r\t\x01\x1f"));
  EXPECT_EQ(sup.app_failure_count(), 1u);
  sup.record_app_result(false);  // no text: keeps the last one
  EXPECT_EQ(sup.last_app_error().size(), 14u);
  EXPECT_EQ(json_escape(std::string_view("\0", 1)), "\\u0000");

  const std::string reason = "x\r\nRouteSupervisor [gen=99]\x07\x1b[2J\xc2\x85\xe2\x80\xa8";
  // Control characters are logged as visible escapes so that one transition stays one line; a raw
  // line break would start a second line that reads like another transition. The snapshot still
  // returns the reason unchanged.
  const std::string line = logged([&] { sup.transition(SupervisedRoute::WarpAwg, reason); });
  EXPECT_EQ(line,
            "RouteSupervisor [gen=2]: transition [None] -> [WARP AmneziaWG], reason: "
            "x\\x0d\\x0aRouteSupervisor [gen=99]\\x07\\x1b[2J\\u0085\\u2028\n");
  const auto doc = nlohmann::json::parse(sup.snapshot_json());
  EXPECT_EQ(doc["trace"][0]["reason"], reason);
}

TEST_F(Supervisor, TrustPolicyAndBoundary) {
  EXPECT_EQ(logged([&] { sup.set_trust_policy(true, false); }),
            "RouteSupervisor: trust policy updated -> is_private=true, allow_public_fallback=false\n");
  auto doc = nlohmann::json::parse(sup.snapshot_json());
  EXPECT_EQ(doc["is_private"], true);
  EXPECT_EQ(doc["trust_boundary_maintained"], true);  // route None
  logged([&] { sup.set_intent(4, 1, true); });
  doc = nlohmann::json::parse(sup.snapshot_json());
  // The boundary is lost here because the policy is private, fallback is off and the WARP route is
  // in use. Allowing the fallback restores it without a change of route.
  EXPECT_EQ(doc["trust_boundary_maintained"], false);
  logged([&] { sup.set_trust_policy(true, true); });
  EXPECT_EQ(nlohmann::json::parse(sup.snapshot_json())["trust_boundary_maintained"], true);
}

TEST_F(Supervisor, ResetClearsCountersKeepsIntentAndTrust) {
  logged([&] {
    sup.set_trust_policy(true, true);
    sup.set_intent(4, 5, true);
  });
  sup.record_app_result(true);
  sup.record_app_result(false, "boom");
  EXPECT_EQ(logged([&] { sup.supervisor_reset(); }),
            "RouteSupervisor [gen=3]: transition [WARP AmneziaWG] -> [None], reason: supervisor_reset\n");
  EXPECT_EQ(sup.app_success_count(), 0u);
  EXPECT_EQ(sup.app_failure_count(), 0u);
  EXPECT_EQ(sup.last_app_error(), "");
  EXPECT_EQ(sup.intent_mode(), 4);
  EXPECT_EQ(sup.trust_policy(), std::make_pair(true, true));
  // UDP support follows the intent mode, not the current route, which is None by now.
  EXPECT_TRUE(sup.supports_udp());  // the intent stays
}

}  // namespace
}  // namespace zelpor::net
