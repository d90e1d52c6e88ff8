#include "net/learned_state.h"

#include "core/attached_part.h"

namespace zelpor::net {
namespace {

core::AttachedPart<LearnedState>& learned_state_attach_point() noexcept {
  static constinit core::AttachedPart<LearnedState> point("what the network layer learned");
  return point;
}

}  // namespace

void LearnedState::reset_route_state() {
  clear_recovery_policy(recovery);
  rotations.resolver.store(0, std::memory_order_relaxed);
  rotations.address.store(0, std::memory_order_relaxed);
  rotations.tls_fingerprint.store(0, std::memory_order_relaxed);
  std::lock_guard lock(route_scores.mutex);
  route_scores.scores.clear();
}

void LearnedState::reset_node_telemetry() {
  std::unique_lock lock(node_telemetry.mutex);
  node_telemetry.tracker.reset_node_telemetry();
}

void attach_learned_state(LearnedState& state) noexcept { learned_state_attach_point().attach(state); }

LearnedState& learned_state() noexcept { return learned_state_attach_point().get(); }

}  // namespace zelpor::net
