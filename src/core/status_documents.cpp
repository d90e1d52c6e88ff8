/*
 * Collects two small status records and turns them into JSON text. Each record has a pair of
 * functions: one gathers values from the engine's settings, counters and profile tuning into a
 * plain struct, and the other writes that struct without reading engine state. The writers assign
 * keys one by one into an insertion-ordered object, so the order of the assignments is the order
 * of the output.
 */
#include "core/status_documents.h"

#include <nlohmann/json.hpp>

#include "core/counters.h"
#include "core/json_text.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/tuning.h"

namespace zelpor::core {
namespace {

using ordered_json = nlohmann::ordered_json;

}  // namespace

SocketBufferStatus socket_buffer_snapshot() {
  const auto& b = engine_settings().socket_buffers;
  SocketBufferStatus s;
  s.configured_recv_bytes = b.requested_recv.load(std::memory_order_relaxed);
  s.configured_send_bytes = b.requested_send.load(std::memory_order_relaxed);
  s.clamped_recv_bytes = b.effective_recv.load(std::memory_order_relaxed);
  s.clamped_send_bytes = b.effective_send.load(std::memory_order_relaxed);
  s.last_os_recv_bytes = b.last_os_recv.load(std::memory_order_relaxed);
  s.last_os_send_bytes = b.last_os_send.load(std::memory_order_relaxed);
  s.sockets_configured_total = b.sockets_configured_total.load(std::memory_order_relaxed);
  // Derived from the two copies taken above rather than from new loads, so the flag agrees with
  // the clamped sizes in the same record. One non-zero size is enough to make it false.
  s.autotune_baseline = s.clamped_recv_bytes == 0 && s.clamped_send_bytes == 0;
  return s;
}

std::string write_socket_buffer_status(const SocketBufferStatus& s) {
  ordered_json j;
  j["configured_recv_bytes"] = s.configured_recv_bytes;
  j["configured_send_bytes"] = s.configured_send_bytes;
  j["clamped_recv_bytes"] = s.clamped_recv_bytes;
  j["clamped_send_bytes"] = s.clamped_send_bytes;
  j["last_os_recv_bytes"] = s.last_os_recv_bytes;
  j["last_os_send_bytes"] = s.last_os_send_bytes;
  j["sockets_configured_total"] = s.sockets_configured_total;
  j["autotune_baseline"] = s.autotune_baseline;
  return compact_json_text(j);
}

RuntimeInfo runtime_info(std::string_view transport) {
  RuntimeInfo info;
  info.transport = std::string(transport);
  info.is_mobile = is_mobile();
  info.mtproto_standby_per_active_slot_requested = mtproto_standby_per_active_slot();
  // Uses the platform flag already stored in the record, so the requested and effective figures
  // and is_mobile describe the same decision.
  info.mtproto_standby_per_active_slot_effective =
      clamp_standby(info.mtproto_standby_per_active_slot_requested, info.is_mobile);
  info.global_establishment_budget = global_establishment_budget(info.is_mobile).max_establishment;
  // The connection counter is read only for a SOCKS5 transport; for other texts the field is 0,
  // whatever the counter holds.
  info.socks_concurrent_flows = transport == kTransportSocks5 ? engine_counters().load(kActiveConns) : 0;
  return info;
}

std::string write_runtime_info(const RuntimeInfo& info) {
  ordered_json j;
  j["transport"] = info.transport;
  j["is_mobile"] = info.is_mobile;
  j["mtproto_standby_per_active_slot_requested"] = info.mtproto_standby_per_active_slot_requested;
  j["mtproto_standby_per_active_slot_effective"] = info.mtproto_standby_per_active_slot_effective;
  j["global_establishment_budget"] = info.global_establishment_budget;
  j["socks_concurrent_flows"] = info.socks_concurrent_flows;
  return compact_json_text(j);
}

}  // namespace zelpor::core
