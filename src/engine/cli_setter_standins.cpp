// Stand-in for the route-intent setter until the route supervisor is linked
// in: it bumps the configuration generation, as the real setter does, and
// only stores the mode. Delete this file when the real setter lands.
#include <atomic>

#include "core/generations.h"
#include "engine/c_api.h"

namespace {
std::atomic<int> g_route_intent_mode{0};
}  // namespace

void SetRouteIntent(int mode) {
  zelpor::core::engine_generations().with_write_lock([&](zelpor::core::GenerationSnapshot& g) {
    g.configuration = zelpor::core::saturating_increment(g.configuration);
    g_route_intent_mode.store(mode, std::memory_order_relaxed);
  });
}
