/*
 * Resets the learned network state piece by piece and publishes the owner's instance through
 * core's attach point, which stores no copy here.
 */
#include "net/learned_state.h"

#include "core/attached_part.h"

namespace zelpor::net {

void LearnedState::reset_route_state() {
  clear_recovery_policy(recovery);
  rotations.resolver.store(0, std::memory_order_relaxed);
  rotations.address.store(0, std::memory_order_relaxed);
  rotations.tls_fingerprint.store(0, std::memory_order_relaxed);
  // Taken only for the scores; the counters above are independent atomics, so a concurrent reader
  // may see a partly finished reset.
  std::lock_guard lock(route_scores.mutex);
  route_scores.scores.clear();
}

void LearnedState::reset_node_telemetry() {
  std::unique_lock lock(node_telemetry.mutex);
  node_telemetry.tracker.reset_node_telemetry();
}

void LearnedState::clear_resolver_cache() { resolver_cache.clear(); }

void attach_learned_state(LearnedState& state) noexcept { core::attach_point<LearnedState>().attach(state); }

LearnedState& learned_state() noexcept { return core::attach_point<LearnedState>().get(); }

}  // namespace zelpor::net
