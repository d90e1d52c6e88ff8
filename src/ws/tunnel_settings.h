// What the tunnel reads from the engine-wide settings and reports back to
// the engine. The engine installs its own sources once at start-up
// (network profile, socket-buffer settings, recovery policy); until then
// the defaults below apply: keep-alive 60 s, no configured buffer sizes,
// stall reports dropped.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelpor::ws {

// Effective socket buffer sizes (0 = not configured), as stored by the
// socket-buffer setter.
struct SocketBufferTargets {
  int32_t recv = 0;
  int32_t send = 0;
};

struct TunnelSettingsSource {
  // websocket_keep_alive_seconds of the installed network profile.
  uint64_t (*websocket_keep_alive_seconds)() = nullptr;
  SocketBufferTargets (*socket_buffer_targets)() = nullptr;
  // Reports a tunnel whose heartbeat found it stalled (EstablishedStall)
  // for its relay host to the recovery policy.
  void (*report_established_stall)(std::string_view host) = nullptr;
};

// Replaces the sources; a null member keeps its default.
void install_tunnel_settings(const TunnelSettingsSource& source) noexcept;

uint64_t websocket_keep_alive_seconds() noexcept;
SocketBufferTargets socket_buffer_targets() noexcept;
void report_established_stall(std::string_view host) noexcept;

}  // namespace zelpor::ws
