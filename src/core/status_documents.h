// The record documents of the control layer: the socket-buffer settings
// and the runtime summary, each a declared record written as one compact
// JSON object in declared field order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelpor::core {

// The socket-buffer settings and what the operating system made of them.
struct SocketBufferStatus {
  int32_t configured_recv_bytes = 0;
  int32_t configured_send_bytes = 0;
  int32_t clamped_recv_bytes = 0;
  int32_t clamped_send_bytes = 0;
  int32_t last_os_recv_bytes = 0;
  int32_t last_os_send_bytes = 0;
  uint64_t sockets_configured_total = 0;
  bool autotune_baseline = true;  // both effective sizes are 0
};

// Each value with its own plain load; not one consistent snapshot.
SocketBufferStatus socket_buffer_snapshot();
// Compact JSON, keys in declared order, through compact_json_text.
std::string write_socket_buffer_status(const SocketBufferStatus& status);

// Session transport texts of the runtime summary.
inline constexpr std::string_view kTransportIdle = "idle";
inline constexpr std::string_view kTransportMtproto = "mtproto";
inline constexpr std::string_view kTransportSocks5 = "socks5";

struct RuntimeInfo {
  std::string transport;  // "idle", "mtproto" or "socks5"
  bool is_mobile = false;
  int32_t mtproto_standby_per_active_slot_requested = 0;
  int32_t mtproto_standby_per_active_slot_effective = 0;
  uint64_t global_establishment_budget = 0;
  int64_t socks_concurrent_flows = 0;  // active connections of a SOCKS5 session, else 0
};

RuntimeInfo runtime_info(std::string_view transport);
// Compact JSON, keys in declared order, through compact_json_text.
std::string write_runtime_info(const RuntimeInfo& info);

}  // namespace zelpor::core
