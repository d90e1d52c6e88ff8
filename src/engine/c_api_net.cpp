// The embedding interface's calls into the network intelligence: route
// intent, trust policy and supervisor, dial budget and node telemetry.
#include "core/generations.h"
#include "core/runtime.h"
#include "engine/c_api.h"
#include "engine/c_text.h"
#include "net/budget.h"
#include "net/node_independence.h"
#include "net/supervisor.h"

namespace {

using zelpor::engine::hand_out_text;
using zelpor::engine::text_argument;
using zelpor::net::route_supervisor;

// Setters of the route intent and trust policy: under the engine lock,
// configuration generation first.
template <class F>
void with_configuration_bump(F&& f) {
  zelpor::core::engine_generations().with_write_lock([&](zelpor::core::GenerationSnapshot& g) {
    g.configuration = zelpor::core::saturating_increment(g.configuration);
    f();
  });
}

}  // namespace

ZELPOR_API void SetRouteIntent(int mode) {
  with_configuration_bump([&] { route_supervisor().set_intent(mode, 1, true); });
}

ZELPOR_API void SetRouteIntentWithGeneration(int mode, int64_t generation, int flag) {
  const uint64_t g = generation >= 2 ? static_cast<uint64_t>(generation) : 1;
  with_configuration_bump([&] { route_supervisor().set_intent(mode, g, flag != 0); });
}

ZELPOR_API void SetRouteTrustPolicy(int is_private, int allow_public_fallback) {
  with_configuration_bump(
      [&] { route_supervisor().set_trust_policy(is_private != 0, allow_public_fallback != 0); });
}

ZELPOR_API int RefreshRouteSupervisor(const char* reason) {
  return static_cast<int>(route_supervisor().refresh_route(text_argument(reason)));
}

ZELPOR_API void ResetRouteSupervisor(void) { route_supervisor().supervisor_reset(); }

ZELPOR_API int GetRouteStageCode(void) { return static_cast<int>(route_supervisor().stage_code()); }

ZELPOR_API uint64_t GetRouteSupervisorGeneration(void) { return route_supervisor().generation(); }

ZELPOR_API char* GetRouteSupervisorJson(void) { return hand_out_text(route_supervisor().snapshot_json()); }

ZELPOR_API char* GetNodeIndependenceJson(void) {
  return hand_out_text(zelpor::net::node_independence_status());
}

// Blocks the calling thread on the engine runtime: never from one of its tasks.
ZELPOR_API char* GetDialBudgetJson(void) {
  const auto status = zelpor::core::engine_runtime().block_on(zelpor::net::dial_budget_snapshot());
  return hand_out_text(zelpor::net::dial_budget_status_json(status), "{}");
}
