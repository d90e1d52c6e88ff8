// Getters, status calls and string release of the embedding interface.
// Value getters are plain loads; text getters copy under the owner's read
// lock and hand the text out as a fresh allocation.
#include <cstdlib>
#include <string>

#include "awg/io/status.h"
#include "awg/io/tunnel.h"
#include "awg/io/vpn.h"
#include "cloudflare/balancer.h"
#include "core/counters.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/status_documents.h"
#include "core/tls_stats.h"
#include "engine/c_api.h"
#include "engine/c_text.h"
#include "engine/engine_state.h"
#include "engine/session.h"
#include "engine/status_documents.h"
#include "socks5/warm_pool.h"

namespace zelpor::engine {
namespace {

// Handed to hand_out_text as its second argument by GetVpnStatusJson.
constexpr std::string_view kEmptyObject = "{}";

// Maps a setting to the 0 or 1 of the C interface. The relaxed load orders nothing else, so a
// caller that reads two flags in a row may see one from before and one from after a concurrent
// setter.
int flag(const std::atomic<bool>& value) { return value.load(std::memory_order_relaxed) ? 1 : 0; }

}  // namespace
}  // namespace zelpor::engine

using namespace zelpor;
using zelpor::core::engine_settings;

// Because the text goes back through std::free, whatever hand_out_text returns has to come from
// the malloc family, not from new. By the C standard a null pointer is a no-op, while a second
// release of the same text is undefined behaviour.
ZELPOR_API void FreeEngineString(char* text) { std::free(text); }

ZELPOR_API int GetTransportTls(void) { return engine::flag(engine_settings().tls_enabled); }
ZELPOR_API int GetClientHelloSplit(void) {
  return engine::flag(engine_settings().client_hello_split_enabled);
}
ZELPOR_API int GetTlsRecordPadding(void) {
  return engine::flag(engine_settings().tls_record_padding_enabled);
}
ZELPOR_API int GetMobileConnectLimiter(void) {
  return engine::flag(engine_settings().mobile_connect_limiter_enabled);
}
ZELPOR_API int GetSocks5Optimistic(void) { return engine::flag(engine_settings().socks5_optimistic); }
// Returns the stored integer as it is: SetSocks5UplinkMode does no range check, so a value outside
// the known modes comes back unchanged.
ZELPOR_API int GetSocks5UplinkMode(void) {
  return core::engine_settings().socks5_uplink_mode.load(std::memory_order_relaxed);
}

ZELPOR_API int GetSocketBufferOsSizes(int* recv_bytes, int* send_bytes) {
  // Both pointers are checked before either is written, so a refused call leaves the caller's
  // variables untouched.
  if (recv_bytes == nullptr || send_bytes == nullptr) return -1;
  // The two sizes are separate atomics, so during a concurrent update the pair can mix an old and
  // a new value.
  const auto& b = engine_settings().socket_buffers;
  *recv_bytes = b.last_os_recv.load(std::memory_order_relaxed);
  *send_bytes = b.last_os_send.load(std::memory_order_relaxed);
  return 0;
}

// The "dd" is put in front on the way out and is not part of the stored secret, so the text is two
// characters longer than what the settings hold.
ZELPOR_API char* GetMtprotoSecret(void) { return engine::hand_out_text("dd" + core::mtproto_secret().get()); }

// With no error recorded the result is the empty text, which looks the same to the caller as an
// error with an empty message.
ZELPOR_API char* GetLastError(void) {
  return engine::hand_out_text(core::last_error().get().value_or(std::string()));
}

ZELPOR_API char* GetAwgStatusLine(void) { return engine::hand_out_text(awg::awg_status_line()); }

ZELPOR_API char* GetNetworkProfileJson(void) { return engine::hand_out_text(core::write_network_profile()); }

ZELPOR_API char* GetTlsObservabilityJson(void) {
  return engine::hand_out_text(core::write_tls_observability(core::tls_observability_status()));
}

ZELPOR_API char* GetDomainBalancerJson(void) {
  // The document is built inside the read callback, so it describes one state of the balancer even
  // while PromoteMtprotoAnycastCandidate waits to write.
  return engine::hand_out_text(
      cf::domain_balancer().read([](const cf::DomainBalancer& b) { return b.route_status_json(); }));
}

ZELPOR_API char* GetSocketBufferStatusJson(void) {
  return engine::hand_out_text(core::write_socket_buffer_status(core::socket_buffer_snapshot()));
}

// The active-session lock is held until the text is handed out.
ZELPOR_API char* GetRuntimeInfoJson(void) {
  // The guard is a named local on purpose: it is destroyed only after the return expression has
  // been evaluated. A temporary would end with its own statement, before the text is written.
  auto held = engine::lock_active_session();
  const auto info = core::runtime_info(engine::session_transport(held.session()));
  return engine::hand_out_text(core::write_runtime_info(info));
}

ZELPOR_API char* GetStatsJson(void) { return engine::hand_out_text(engine::engine_stats_json()); }

ZELPOR_API char* GetVpnStatusJson(void) {
  return engine::hand_out_text(engine::vpn_status_json(), engine::kEmptyObject);
}

ZELPOR_API char* GetSocks5WarmPoolJson(void) {
  return engine::hand_out_text(socks5::write_warm_pool_status_json(socks5::warm_pool_status()));
}

ZELPOR_API char* GetStatusLine(void) {
  return engine::hand_out_text(core::format_status_line(core::engine_counters()));
}

// Takes the same path as ResetNetworkSocketsExternal; just the reason text differs.
ZELPOR_API void ResetNetworkSocketsEmergency(void) {
  engine::ResetNetworkSockets("emergency kill all sockets");
}

ZELPOR_API void ResetAwgTunnel(void) {
  auto& state = engine::attached_engine_state();
  // The generation moves first: a failure of the old tunnel recorded after
  // that is discarded, and one recorded before is cleared by the reset.
  state.awg.drop_tunnel();
  // Comes after the drop, as explained above: in the other order a late failure of the old tunnel
  // could count against the freshly reset breaker.
  state.awg.reset_breaker();
  // Waking comes last, so that a waiter that runs at once finds the old tunnel dropped and the
  // breaker reset.
  awg::wake_vpn_waiters();
}

// Clears less than a change of the TLS setting does: the recovery circuits go, but this call does
// not touch the resolver cache or host memory and drains no warm pool.
ZELPOR_API void OnScreenWakeup(void) {
  core::log_line("OnScreenWakeup: triggering predictive wake and preserving endpoint rate-limit quarantine");
  // The circuits are cleared before the prewarm is requested, so the prewarm does not start
  // against circuits left from before the wakeup.
  engine::attached_engine_state().learned_cf.clear_recovery_circuits();
  engine::prewarm_standby_pools();
  awg::wake_active_session();
}
