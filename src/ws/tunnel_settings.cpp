/*
 * Keeps three process-wide atomic function pointers, which the accessors load and call, so each
 * call asks the current source instead of a cached value. The pointers start at the defaults and
 * are never set to null, which is why the accessors call them without a check. An install stores
 * them one after another, so another thread may briefly see a new source beside an old one.
 */
#include "ws/tunnel_settings.h"

#include <atomic>

namespace zelpor::ws {
namespace {

uint64_t default_keep_alive_seconds() { return 60; }
SocketBufferTargets default_buffer_targets() { return {}; }
void drop_stall_report(std::string_view) {}

std::atomic<uint64_t (*)()> g_keep_alive{&default_keep_alive_seconds};
std::atomic<SocketBufferTargets (*)()> g_buffers{&default_buffer_targets};
std::atomic<void (*)(std::string_view)> g_stall{&drop_stall_report};

}  // namespace

void install_tunnel_settings(const TunnelSettingsSource& source) noexcept {
  // A null member puts the default back, even over a source installed earlier.
  g_keep_alive.store(source.websocket_keep_alive_seconds ? source.websocket_keep_alive_seconds
                                                         : &default_keep_alive_seconds);
  g_buffers.store(source.socket_buffer_targets ? source.socket_buffer_targets : &default_buffer_targets);
  g_stall.store(source.report_established_stall ? source.report_established_stall : &drop_stall_report);
}

uint64_t websocket_keep_alive_seconds() noexcept { return g_keep_alive.load()(); }
SocketBufferTargets socket_buffer_targets() noexcept { return g_buffers.load()(); }
void report_established_stall(std::string_view host) noexcept { g_stall.load()(host); }

}  // namespace zelpor::ws
