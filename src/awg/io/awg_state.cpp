/*
 * Puts one caller-owned state and two of its members behind separate attach points; awg_state
 * hands out the whole by reference.
 */
#include "awg/io/awg_state.h"

#include "core/attached_part.h"

namespace zelpor::awg {

void attach_awg_state(AwgState& state) noexcept {
  core::attach_point<AwgProfileState>().attach(state.profile);
  core::attach_point<CookieTable>().attach(state.cookies);
  core::attach_point<AwgState>().attach(state);
}

AwgState& awg_state() noexcept { return core::attach_point<AwgState>().get(); }

}  // namespace zelpor::awg
