// The VPN uplink mode and the VPN waiters' notifier. The engine has one
// uplink mode, WARP AmneziaWG; the stored number is reported as given.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/sync.h"

namespace zelpor::awg {

// The uplink's name in the mode line and in the VPN status.
inline constexpr std::string_view kVpnUplinkModeName = "WARP AmneziaWG";

// Stores the mode and logs "VPN: active uplink mode switched to {} (WARP
// AmneziaWG)". Every value is accepted. Nothing in the engine acts on the
// stored number: WARP AmneziaWG is its only uplink, so the VPN status
// names that mode (id 0) whatever was stored, and get_vpn_uplink_mode only
// reads the number back.
void set_vpn_uplink_mode(int32_t mode);
int32_t get_vpn_uplink_mode() noexcept;

// Process-wide, built on first use; tunnel and network resets wake
// everything waiting on it.
rt::Notify& vpn_notifier();
void wake_vpn_waiters();

}  // namespace zelpor::awg
