#include "engine/status_documents.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "awg/io/status.h"
#include "awg/io/vpn.h"
#include "cloudflare/balancer.h"
#include "core/counters.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/status_documents.h"
#include "core/tls_stats.h"
#include "mtproto/ws_pool.h"
#include "socks5/warm_pool.h"

namespace zelpor::engine {
namespace {

// A map document: nlohmann::json keeps its object keys in a std::map, so
// the text comes out with its keys in ascending byte order whatever the
// order of insertion. Texts that are not UTF-8 are written with U+FFFD.
using MapDocument = nlohmann::json;

std::string write_map_document(const MapDocument& doc) { return core::compact_json_text(doc); }

template <class T>
MapDocument nullable(const std::optional<T>& value) {
  return value ? MapDocument(*value) : MapDocument(nullptr);
}

struct WarmFigures {
  uint64_t ready = 0;
  uint64_t target = 0;
  uint64_t in_flight = 0;
};

// The running MTProto session's standby pools, when there is one; the
// active-session lock is held only while the reference is taken.
std::shared_ptr<mtproto::WsPool> mtproto_standby_pools() {
  auto held = lock_active_session();
  const auto& session = held.session();
  return session ? session->pool : nullptr;
}

}  // namespace

std::string_view session_transport(const std::optional<ActiveSession>& session) {
  if (!session) return core::kTransportIdle;
  return session->pool ? core::kTransportMtproto : core::kTransportSocks5;
}

std::string engine_stats_json() {
  auto pool = mtproto_standby_pools();
  const cf::BalancerHealthSummary balancer =
      cf::domain_balancer().read([](const cf::DomainBalancer& b) { return b.health_summary(); });
  const bool tls = core::tls_enabled();
  const uint64_t tls_failures = tls ? core::tls_observability_status().total_handshake_failures : 0;

  std::string_view transport;
  WarmFigures warm;
  if (pool) {
    const mtproto::WsPoolSnapshot snap = mtproto::ws_pool_snapshot(*pool);
    pool.reset();
    transport = core::kTransportMtproto;
    warm = {snap.warm_ready, snap.warm_target, snap.warm_inflight};
  } else {
    const socks5::Socks5WarmPoolStatus status = socks5::warm_pool_status();
    transport = core::kTransportSocks5;
    warm = {status.ready_total, status.target_total, status.in_flight_total};
  }

  const auto& c = core::engine_counters();
  MapDocument doc;
  doc["active_conns"] = c.load(core::kActiveConns);
  doc["balancer_active_domain"] = nullable(balancer.active_domain);
  doc["balancer_failure_count"] = balancer.failure_count;
  doc["balancer_healthy_domains"] = balancer.healthy_domains;
  doc["balancer_median_rtt_ms"] = nullable(balancer.median_rtt_ms);
  doc["balancer_min_rtt_ms"] = nullable(balancer.min_rtt_ms);
  doc["balancer_total_domains"] = balancer.total_domains;
  doc["balancer_useful_success_count"] = balancer.useful_success_count;
  doc["connections_awg"] = c.load(core::kConnectionsAwg);
  doc["connections_bad"] = c.load(core::kConnectionsBad);
  doc["connections_cfproxy"] = c.load(core::kConnectionsCfproxy);
  doc["connections_total"] = c.load(core::kConnectionsTotal);
  doc["connections_ws"] = c.load(core::kConnectionsWs);
  doc["mtproto_429_hits"] = c.load(core::kMtproto429Hits);
  doc["pool_hits"] = c.load(core::kPoolHits);
  doc["pool_misses"] = c.load(core::kPoolMisses);
  doc["rx_bytes"] = c.load(core::kRxBytes);
  doc["socks5_429_hits"] = c.load(core::kSocks5429Hits);
  doc["socks5_fallback_triggers"] = c.load(core::kSocks5FallbackTriggers);
  doc["socks5_fastpath_hits"] = c.load(core::kSocks5FastpathHits);
  doc["socks5_v1_downgrades"] = c.load(core::kSocks5V1Downgrades);
  doc["socks5_v2_sessions"] = c.load(core::kSocks5V2Sessions);
  doc["tls_enabled"] = tls;
  doc["tls_failures"] = tls_failures;
  doc["transport"] = transport;
  doc["tx_bytes"] = c.load(core::kTxBytes);
  doc["vpn_established"] = core::vpn_flags().established.load(std::memory_order_relaxed);
  doc["warm_inflight"] = warm.in_flight;
  doc["warm_ready"] = warm.ready;
  doc["warm_target"] = warm.target;
  doc["ws_errors"] = c.load(core::kWsErrors);
  return write_map_document(doc);
}

std::string vpn_status_json() {
  const auto& flags = core::vpn_flags();
  const bool running = flags.running.load(std::memory_order_relaxed);
  const bool established = flags.established.load(std::memory_order_relaxed);
  const std::string last_error = core::vpn_last_error().get().value_or(std::string());
  const auto& c = core::engine_counters();
  const int64_t bytes_up = c.load(core::kVpnBytesUp);
  const int64_t bytes_down = c.load(core::kVpnBytesDown);
  const int64_t packets_up = c.load(core::kVpnPacketsUp);
  const int64_t packets_down = c.load(core::kVpnPacketsDown);
  const std::string awg_line = awg::awg_status_line();
  const awg::AwgStatusSnapshot awg = awg::awg_status_snapshot();

  MapDocument doc;
  doc["awg"] = awg_line;
  doc["awg_bytes_received"] = awg.bytes_received;
  // Shown as the status line shows it: a panel breaks its line on a raw
  // line separator or control character.
  doc["awg_endpoint"] = core::escape_log_text(awg.endpoint);
  doc["awg_init_sent"] = awg.init_sent;
  doc["awg_resp_received"] = awg.resp_received;
  doc["bytes_down"] = bytes_down;
  doc["bytes_up"] = bytes_up;
  doc["circuit_breaker_failures"] = awg.breaker_failures;
  doc["circuit_breaker_open"] = awg.breaker_open;
  doc["is_established"] = established;
  doc["is_running"] = running;
  doc["last_error"] = last_error;
  doc["packets_down"] = packets_down;
  doc["packets_up"] = packets_up;
  doc["uplink_mode"] = awg::kVpnUplinkModeName;
  doc["uplink_mode_id"] = 0;
  return write_map_document(doc);
}

}  // namespace zelpor::engine
