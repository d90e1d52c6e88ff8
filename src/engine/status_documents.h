// The status documents that read the running session and the subsystems
// above the control layer: the engine statistics and the VPN status, both
// assembled as maps and written with their keys sorted, and the session
// transport of the runtime summary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/session.h"

namespace zelpor::engine {

// "idle" without a session, "mtproto" for a session with standby pools,
// "socks5" for any other.
std::string_view session_transport(const std::optional<ActiveSession>& session);

// The 31 keys of the engine statistics.
std::string engine_stats_json();

// The 16 keys of the VPN and AmneziaWG status.
std::string vpn_status_json();

}  // namespace zelpor::engine
