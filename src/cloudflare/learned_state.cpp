#include "cloudflare/learned_state.h"

#include "core/attached_part.h"

namespace zelpor::cf {
namespace {

core::AttachedPart<LearnedState>& learned_state_attach_point() noexcept {
  static constinit core::AttachedPart<LearnedState> point("what the Cloudflare layer learned");
  return point;
}

}  // namespace

void LearnedState::clear_host_memory() {
  host_memory.resolutions.clear();
  host_memory.sticky.clear();
}

void attach_learned_state(LearnedState& state) noexcept { learned_state_attach_point().attach(state); }

LearnedState& learned_state() noexcept { return learned_state_attach_point().get(); }

}  // namespace zelpor::cf
