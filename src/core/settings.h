// Engine-wide settings written by the setters of the embedding interface.
// Each keeps its value for the life of the process; sessions neither read
// them back nor reset them. Single values are atomics read and written with
// plain loads and stores; the Cloudflare proxy state sits behind its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace zelpor::core {

// Requested and effective socket buffer sizes (0 = not configured), and
// what socket tuning read back from the operating system. The values are
// not updated together atomically.
struct SocketBufferSettings {
  std::atomic<int32_t> requested_recv{0};
  std::atomic<int32_t> requested_send{0};
  std::atomic<int32_t> effective_recv{0};
  std::atomic<int32_t> effective_send{0};
  std::atomic<int32_t> last_os_recv{0};
  std::atomic<int32_t> last_os_send{0};
  std::atomic<uint64_t> sockets_configured_total{0};
  // Last read-back pair: receive size in the high 32 bits, send in the low.
  std::atomic<uint64_t> last_applied_pair{0};
};

struct EngineSettings {
  std::atomic<bool> tls_enabled{false};
  std::atomic<bool> custom_worker_enabled{true};
  std::atomic<int32_t> socks5_uplink_mode{0};  // as set; read it through socks5_uplink_mode()
  std::atomic<bool> socks5_optimistic{true};
  std::atomic<bool> tcp_nodelay{false};
  std::atomic<bool> mobile_connect_limiter_enabled{false};
  std::atomic<bool> ipv6_only_network{false};
  std::atomic<int32_t> mtproto_standby_per_active_slot{2};  // always 1..4
  std::atomic<int32_t> socket_buffer_max{2097152};          // always 32768..8388608
  SocketBufferSettings socket_buffers;
  std::atomic<bool> client_hello_split_enabled{true};
  std::atomic<bool> tls_record_padding_enabled{true};
  // TLS 1.3 tunnels seal and open their records themselves once quiet
  // (ws/tls_transport.h); off, the TLS library keeps every connection.
  std::atomic<bool> tls_record_take_over_enabled{true};
};

EngineSettings& engine_settings();

inline bool tls_enabled() noexcept { return engine_settings().tls_enabled.load(std::memory_order_relaxed); }
inline bool custom_worker_enabled() noexcept {
  return engine_settings().custom_worker_enabled.load(std::memory_order_relaxed);
}
// The SOCKS5 uplink mode: the embedding interface stores any number, of
// which 1 selects the anycast CDN route and every other the Worker route.
enum class Socks5UplinkMode : int32_t { Worker = 0, AnycastCdn = 1 };
inline Socks5UplinkMode socks5_uplink_mode() noexcept {
  return engine_settings().socks5_uplink_mode.load(std::memory_order_relaxed) ==
                 static_cast<int32_t>(Socks5UplinkMode::AnycastCdn)
             ? Socks5UplinkMode::AnycastCdn
             : Socks5UplinkMode::Worker;
}
inline int32_t mtproto_standby_per_active_slot() noexcept {
  return engine_settings().mtproto_standby_per_active_slot.load(std::memory_order_relaxed);
}
inline bool client_hello_split_enabled() noexcept {
  return engine_settings().client_hello_split_enabled.load(std::memory_order_relaxed);
}
inline bool tls_record_padding_enabled() noexcept {
  return engine_settings().tls_record_padding_enabled.load(std::memory_order_relaxed);
}
inline bool tls_record_take_over_enabled() noexcept {
  return engine_settings().tls_record_take_over_enabled.load(std::memory_order_relaxed);
}

// The standby count in force: 1 on a mobile network, else the count
// clamped to 1..4.
int32_t clamp_standby(int32_t count, bool mobile) noexcept;

// Store the switch and log it.
void set_client_hello_split(bool enabled);
void set_tls_record_padding(bool enabled);
// Applies to the connections dialled after it.
void set_tls_record_take_over(bool enabled);

// The Cloudflare proxy state: the Worker host exactly as SetWorkerHost
// stored it (and its second copy), the active proxy domain list and the
// trimmed cache directory.
struct CfProxyState {
  std::string custom_worker;
  std::string custom_worker_copy;
  std::vector<std::string> domains;
  std::string cache_dir;
};
Guarded<CfProxyState>& cf_proxy_state();

// The Worker host trimmed of white space at both ends (empty when none).
std::string custom_worker();

}  // namespace zelpor::core
