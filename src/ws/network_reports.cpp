/*
 * Holds the process's one slot for the upward calls, and clears a host's recovery state only under
 * the guard of the engine generations.
 */
#include "ws/network_reports.h"

namespace zelpor::ws {

core::UpcallSlot<NetworkReports>& network_reports_slot() noexcept {
  static constinit core::UpcallSlot<NetworkReports> slot{"the WebSocket uplink's network reports"};
  return slot;
}

bool clear_recovery_guarded(const core::GenerationSnapshot& generations, std::string_view host) {
  const auto clear = network_reports().clear_recovery_for_key;
  return core::engine_generations().run_guarded(generations, [&] { clear(host); });
}

}  // namespace zelpor::ws
