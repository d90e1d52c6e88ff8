#include "awg/io/vpn.h"

#include <fmt/format.h>

#include <atomic>

#include "core/log.h"

namespace zelpor::awg {
namespace {

std::atomic<int32_t> g_vpn_uplink_mode{0};

}  // namespace

void set_vpn_uplink_mode(int32_t mode) {
  g_vpn_uplink_mode.store(mode, std::memory_order_relaxed);
  core::log_line("VPN: active uplink mode switched to {} ({})", mode, kVpnUplinkModeName);
}

int32_t get_vpn_uplink_mode() noexcept { return g_vpn_uplink_mode.load(std::memory_order_relaxed); }

rt::Notify& vpn_notifier() {
  static rt::Notify* const notifier = new rt::Notify();  // lives until the process ends
  return *notifier;
}

void wake_vpn_waiters() { vpn_notifier().notify_all(); }

}  // namespace zelpor::awg
