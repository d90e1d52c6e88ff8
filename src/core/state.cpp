/*
 * Reaches the control layer's shared values through core_state() and implements the few operations
 * on them. The accessors return references, not copies, so for a Guarded value the locking happens
 * in the get, set, read or write that the caller makes next. Two such calls in a row are therefore
 * not one atomic step.
 */
#include "core/state.h"

#include "core/core_state.h"
#include "core/random.h"

namespace zelpor::core {

EngineGenerations& engine_generations() { return core_state().generations; }
Guarded<std::string>& mtproto_secret() { return core_state().mtproto_secret; }
Guarded<Socks5Credentials>& socks5_credentials() { return core_state().socks5_credentials; }
Guarded<std::map<int, std::string>>& dc_host_map() { return core_state().dc_host_map; }
Guarded<std::optional<std::string>>& last_error() { return core_state().last_error; }
Guarded<std::optional<std::string>>& vpn_last_error() { return core_state().vpn_last_error; }
VpnFlags& vpn_flags() { return core_state().vpn_flags; }
Guarded<std::string>& last_good_upstream_host() { return core_state().last_good_upstream_host; }
Guarded<std::optional<SocketProtectCallback>>& socket_protect_callback() {
  return core_state().socket_protect_callback;
}

// The two errors become nullopt, which a reader can tell from an empty message; the map and the
// host simply become empty.
void CoreState::clear_last_error() { last_error.set(std::nullopt); }
void CoreState::clear_vpn_last_error() { vpn_last_error.set(std::nullopt); }
void CoreState::clear_dc_host_map() { dc_host_map.set({}); }
void CoreState::forget_last_good_upstream_host() { last_good_upstream_host.set({}); }

// Each byte becomes two digits, high half first, so 0x3f gives "3f" and 16 bytes fill the 32
// characters. Every call draws afresh, so a caller that needs a stable secret must keep the
// result.
std::string default_mtproto_secret() {
  uint8_t bytes[16];
  random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int dc_remap(int dc) noexcept { return dc == 203 ? 2 : dc; }

bool protect_socket(int fd) {
  // The callback runs while the read lock is held, so it can't be replaced in mid-call; it must
  // not set or clear the callback itself, as that would wait for this same lock.
  return socket_protect_callback().read(
      [fd](const std::optional<SocketProtectCallback>& cb) { return !cb || (*cb)(fd) != 0; });
}

bool has_socket_protect_callback() {
  return socket_protect_callback().read(
      [](const std::optional<SocketProtectCallback>& cb) { return cb.has_value(); });
}

int get_battery_qos_level() noexcept {
  return core_state().battery_qos_level.load(std::memory_order_relaxed);
}
void set_battery_qos_level(int level) noexcept {
  core_state().battery_qos_level.store(level, std::memory_order_relaxed);
}

}  // namespace zelpor::core
