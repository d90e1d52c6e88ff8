/*
 * Resets single parts of the learned Cloudflare state and forwards to one process-wide attach
 * point; attach_learned_state has to run before learned_state hands the state out.
 */
#include "cloudflare/learned_state.h"

#include "core/attached_part.h"

namespace zelpor::cf {

void LearnedState::reset_balancer() {
  balancer.write([](DomainBalancer& b) { b.reset(); });
}

void LearnedState::clear_recovery_circuits() { holds.circuits.clear(); }

void LearnedState::clear_host_memory() {
  host_memory.resolutions.clear();
  host_memory.sticky.clear();
}

void attach_learned_state(LearnedState& state) noexcept { core::attach_point<LearnedState>().attach(state); }

LearnedState& learned_state() noexcept { return core::attach_point<LearnedState>().get(); }

}  // namespace zelpor::cf
