// The embedding interface's network-intelligence calls, through their C
// declarations, on a fresh engine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/generations.h"
#include "engine/c_api.h"
#include "support/fresh_engine.h"

namespace {

// Checks the JSON documents, return codes and stderr lines of the route supervisor, node
// independence and dial budget calls. Returned strings pass through take, which copies and frees
// them, and log output is collected by stderr_of around a single call. Generation numbers are
// expected relative to a value read at the start of a test, so the tests don't depend on what ran
// earlier in the process. The steps of the supervisor test build on one another: each expected
// transition starts from the route the step before left.
std::string take(char* text) {
  std::string out = text ? text : "(null)";
  std::free(text);  // what FreeEngineString does
  return out;
}

// Runs f while stderr is captured and returns the text. GoogleTest allows one stderr capture at a
// time, so f must not start another.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

class CApiNet : public zelpor::test::FreshEngine {};

TEST_F(CApiNet, RouteSupervisorFreshDocumentThenIntentFour) {
  // The supervisor's generation counts its transitions for the whole
  // process; everything else is as fresh.
  const uint64_t g = GetRouteSupervisorGeneration();
  auto fresh = nlohmann::json::parse(take(GetRouteSupervisorJson()));
  EXPECT_EQ(fresh["generation"], g);
  fresh.erase("generation");
  // The trace is dropped unchecked, so the comparison below says nothing about its contents.
  fresh.erase("trace");
  EXPECT_EQ(fresh,
            nlohmann::json::parse(
                R"({"intent_mode":0,"intent_generation":1,"stage_code":0,"stage_name":"None",)"
                R"("effective_route":"Not connected","operator":"None","is_private":false,)"
                R"("trust_boundary_maintained":true,"allow_public_relay_fallback":false,)"
                R"("transport_ready":false,"app_ready":false,"supports_udp":false,"last_app_error":"",)"
                R"("app_success_count":0,"app_failure_count":0,"route_id":"none","candidates":[]})"));

  const auto before = zelpor::core::snapshot_generations();
  EXPECT_EQ(
      stderr_of([] { SetRouteIntent(4); }),
      fmt::format("RouteSupervisor [gen={}]: transition [None] -> [WARP AmneziaWG], reason: set_intent\n",
                  g + 1));
  EXPECT_EQ(zelpor::core::snapshot_generations().configuration, before.configuration + 1);
  EXPECT_EQ(GetRouteStageCode(), 2);
  EXPECT_EQ(GetRouteSupervisorGeneration(), g + 1);

  // A null reason refreshes with an empty one.
  EXPECT_EQ(
      stderr_of([] { EXPECT_EQ(RefreshRouteSupervisor(nullptr), 0); }),
      fmt::format("RouteSupervisor [gen={}]: transition [WARP AmneziaWG] -> [None], reason: \n", g + 2));

  // Generation below 2 passes 1; the flag off keeps the route on refresh.
  stderr_of([] { SetRouteIntentWithGeneration(4, -7, 0); });
  auto doc = nlohmann::json::parse(take(GetRouteSupervisorJson()));
  EXPECT_EQ(doc["intent_generation"], 1);
  EXPECT_EQ(RefreshRouteSupervisor("keep"), 2);
  // Turns the flag on so that the next refresh can drop the route again. The route is already up,
  // so this makes no transition: the call with -7 made g + 3, and the next refresh makes g + 4.
  stderr_of([] { SetRouteIntentWithGeneration(4, 5, 1); });
  EXPECT_EQ(nlohmann::json::parse(take(GetRouteSupervisorJson()))["intent_generation"], 5);

  // Invalid UTF-8 in the reason is replaced, control characters escaped.
  EXPECT_EQ(
      stderr_of([] { EXPECT_EQ(RefreshRouteSupervisor("bad\xff\n"), 0); }),
      fmt::format(
          "RouteSupervisor [gen={}]: transition [WARP AmneziaWG] -> [None], reason: bad\xef\xbf\xbd\\x0a\n",
          g + 4));

  EXPECT_EQ(stderr_of([] { SetRouteTrustPolicy(7, 0); }),
            "RouteSupervisor: trust policy updated -> is_private=true, allow_public_fallback=false\n");
  stderr_of([] { ResetRouteSupervisor(); });
  doc = nlohmann::json::parse(take(GetRouteSupervisorJson()));
  // The trust policy outlives the reset: the 7 passed above was taken as true and still reads so
  // here.
  EXPECT_EQ(doc["is_private"], true);
  EXPECT_EQ(doc["app_success_count"], 0);
}

TEST_F(CApiNet, NodeIndependenceFreshDocument) {
  EXPECT_EQ(take(GetNodeIndependenceJson()),
            R"({"total_nodes":0,"nodes":[],"path_groups":[],"diversity_ratio":1.0})");
}

TEST_F(CApiNet, DialBudgetIdleDocumentThenANewGeneration) {
  const uint64_t g = zelpor::test::installed_network_generation();
  // Comparing the raw text also pins the key order, which a comparison of parsed documents would
  // ignore.
  EXPECT_EQ(take(GetDialBudgetJson()),
            fmt::format(R"({{"generation":{},"is_mobile":false,"max_establishment":10,"max_background":6,)"
                        R"("active_user":0,"active_recovery":0,"active_background":0,"active_total":0,)"
                        R"("waiting_user":0,"waiting_recovery":0,"waiting_background":0}})",
                        g));
  const std::string log = stderr_of(
      [&] { EXPECT_EQ(SetNetworkProfileJson(fmt::format(R"({{"generation":{}}})", g + 1).c_str()), 0); });
  // The log is searched rather than compared whole, so other lines written while the profile is
  // installed don't matter.
  EXPECT_NE(log.find(fmt::format("DialBudget: generation changed to {}\n", g + 1)), std::string::npos) << log;
  EXPECT_EQ(nlohmann::json::parse(take(GetDialBudgetJson()))["generation"], g + 1);
}

}  // namespace
