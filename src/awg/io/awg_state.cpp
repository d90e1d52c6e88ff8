#include "awg/io/awg_state.h"

#include "core/attached_part.h"

namespace zelpor::awg {
namespace {

core::AttachedPart<AwgState>& awg_state_attach_point() noexcept {
  static constinit core::AttachedPart<AwgState> point("AmneziaWG state");
  return point;
}

}  // namespace

void attach_awg_state(AwgState& state) noexcept {
  awg_profile_attach_point().attach(state.profile);
  cookie_table_attach_point().attach(state.cookies);
  awg_state_attach_point().attach(state);
}

AwgState& awg_state() noexcept { return awg_state_attach_point().get(); }

}  // namespace zelpor::awg
