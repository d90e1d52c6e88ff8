// The embedding interface's network-intelligence calls, through their C
// declarations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/generations.h"
#include "engine/c_api.h"
#include "cloudflare/cooldowns.h"
#include "engine/net_links.h"
#include "net/environment.h"
#include "net/net_services.h"
#include "net/recovery.h"
#include "net/route_scores.h"
#include "net/node_independence.h"

namespace {

std::string take(char* text) {
  std::string out = text ? text : "(null)";
  std::free(text);  // what FreeEngineString does
  return out;
}

template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST(RouteSupervisorCalls, FreshDocumentThenIntentFour) {
  EXPECT_EQ(take(GetRouteSupervisorJson()),
            R"({"generation":1,"intent_mode":0,"intent_generation":1,"stage_code":0,"stage_name":"None",)"
            R"("effective_route":"Not connected","operator":"None","is_private":false,)"
            R"("trust_boundary_maintained":true,"allow_public_relay_fallback":false,"transport_ready":false,)"
            R"("app_ready":false,"supports_udp":false,"last_app_error":"","app_success_count":0,)"
            R"("app_failure_count":0,"route_id":"none","candidates":[],"trace":[]})");
  EXPECT_EQ(GetRouteSupervisorGeneration(), 1u);

  const auto before = zelpor::core::snapshot_generations();
  EXPECT_EQ(stderr_of([] { SetRouteIntent(4); }),
            "RouteSupervisor [gen=2]: transition [None] -> [WARP AmneziaWG], reason: set_intent\n");
  EXPECT_EQ(zelpor::core::snapshot_generations().configuration, before.configuration + 1);
  EXPECT_EQ(GetRouteStageCode(), 2);
  EXPECT_EQ(GetRouteSupervisorGeneration(), 2u);

  // A null reason refreshes with an empty one.
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(RefreshRouteSupervisor(nullptr), 0); }),
            "RouteSupervisor [gen=3]: transition [WARP AmneziaWG] -> [None], reason: \n");

  // Generation below 2 passes 1; the flag off keeps the route on refresh.
  stderr_of([] { SetRouteIntentWithGeneration(4, -7, 0); });
  auto doc = nlohmann::json::parse(take(GetRouteSupervisorJson()));
  EXPECT_EQ(doc["intent_generation"], 1);
  EXPECT_EQ(RefreshRouteSupervisor("keep"), 2);
  stderr_of([] { SetRouteIntentWithGeneration(4, 5, 1); });
  EXPECT_EQ(nlohmann::json::parse(take(GetRouteSupervisorJson()))["intent_generation"], 5);

  // Invalid UTF-8 in the reason is replaced, control characters escaped.
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(RefreshRouteSupervisor("bad\xff\n"), 0); }),
            "RouteSupervisor [gen=5]: transition [WARP AmneziaWG] -> [None], reason: bad\xef\xbf\xbd\\n\n");

  EXPECT_EQ(stderr_of([] { SetRouteTrustPolicy(7, 0); }),
            "RouteSupervisor: trust policy updated -> is_private=true, allow_public_fallback=false\n");
  stderr_of([] { ResetRouteSupervisor(); });
  doc = nlohmann::json::parse(take(GetRouteSupervisorJson()));
  EXPECT_EQ(doc["is_private"], true);
  EXPECT_EQ(doc["app_success_count"], 0);
}

TEST(NodeIndependenceCall, FreshDocument) {
  zelpor::net::reset_node_telemetry();
  EXPECT_EQ(take(GetNodeIndependenceJson()),
            R"({"total_nodes":0,"nodes":[],"path_groups":[],"diversity_ratio":1.0})");
}

}  // namespace

namespace {

TEST(DialBudgetCall, IdleDocumentThenGenerationTwoProfile) {
  zelpor::net::install_net_services();
  EXPECT_EQ(take(GetDialBudgetJson()),
            R"({"generation":1,"is_mobile":false,"max_establishment":10,"max_background":6,"active_user":0,)"
            R"("active_recovery":0,"active_background":0,"active_total":0,"waiting_user":0,"waiting_recovery":0,)"
            R"("waiting_background":0})");
  const std::string log = stderr_of([] { EXPECT_EQ(SetNetworkProfileJson(R"({"generation":2})"), 0); });
  EXPECT_NE(log.find("DialBudget: generation changed to 2\n"), std::string::npos) << log;
  EXPECT_EQ(nlohmann::json::parse(take(GetDialBudgetJson()))["generation"], 2);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

TEST(EngineLinks, RecoveryActsOnCloudflareHosts) {
  zelpor::engine::install_network_intelligence_links();
  zelpor::net::reset_route_state();
  const auto scope = zelpor::cf::CooldownScope::Mtproto;
  EXPECT_EQ(zelpor::cf::cooldown_remaining("links.example", scope), zelpor::cf::Clock::duration::zero());
  stderr_of([] {
    zelpor::net::run_recovery(zelpor::core::snapshot_generations(), "Links.Example",
                              zelpor::net::RecoveryCause::HttpUpgradeRejected);
  });
  const auto held = zelpor::cf::cooldown_remaining("links.example", scope);
  EXPECT_GT(held, 25s);
  EXPECT_LE(held, 30s);
  zelpor::net::clear_recovery_for_key("links.example");
  EXPECT_EQ(zelpor::cf::cooldown_remaining("links.example", scope), zelpor::cf::Clock::duration::zero());
  zelpor::net::install_cloudflare_hooks({});
}

}  // namespace
