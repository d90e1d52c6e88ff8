#include "awg/io/vpn.h"

#include <fmt/format.h>

#include <atomic>

#include "awg/io/awg_state.h"
#include "core/log.h"

namespace zelpor::awg {
void set_vpn_uplink_mode(int32_t mode) {
  awg_state().vpn_uplink_mode.store(mode, std::memory_order_relaxed);
  core::log_line("VPN: active uplink mode switched to {} ({})", mode, kVpnUplinkModeName);
}

int32_t get_vpn_uplink_mode() noexcept { return awg_state().vpn_uplink_mode.load(std::memory_order_relaxed); }

// Not part of the engine's state: it holds no value, only waiters, and a
// fresh engine must not strand a waiter on a notifier nobody wakes.
rt::Notify& vpn_notifier() {
  static rt::Notify* const notifier = new rt::Notify();  // lives until the process ends
  return *notifier;
}

void wake_vpn_waiters() { vpn_notifier().notify_all(); }

}  // namespace zelpor::awg
