// The engine's one wiring step: when the engine is loaded (the shared
// library, or any program linking the engine), before any function of the
// engine can run, it makes the owner of the engine's state and attaches its
// parts (engine/engine_state.h), and fills every upward-call slot of the
// layers below (core/upcalls.h) with the real operations. Everything else
// between the layers is a direct call downward.
#include <string>

#include "awg/io/tunnel.h"
#include "awg/profile/profile.h"
#include "cloudflare/cooldowns.h"
#include "cloudflare/host_memory.h"
#include "core/runtime.h"
#include "engine/engine_state.h"
#include "engine/session.h"
#include "net/node_independence.h"
#include "net/recovery.h"
#include "net/route_scores.h"
#include "runtime/spawn.h"
#include "ws/network_reports.h"

namespace zelpor::engine {
namespace {

using boost::asio::ip::address;

// ---- The WebSocket uplink's reports to the network intelligence -------------

void run_dial_recovery(const core::GenerationSnapshot& generations, std::string_view host,
                       ws::RecoveryCause cause) {
  (void)net::run_recovery(generations, host, cause);
}

// Under the engine lock's read side, so that no stop or reset can forget
// the telemetry between the check and the record.
void record_dial_node_success(const core::GenerationSnapshot& generations, std::string_view host,
                              const address& ip, std::string_view colo) {
  core::engine_generations().run_guarded(generations, [&] { net::record_node_success(host, ip, colo); });
}

void record_dial_node_failure(const core::GenerationSnapshot& generations, std::string_view host,
                              const address& ip) {
  core::engine_generations().run_guarded(generations, [&] { net::record_node_failure(host, ip); });
}

uint64_t current_tls_fingerprint_rotation() { return net::tls_fingerprint_rotation(); }

constexpr ws::NetworkReports kNetworkReports{
    .rank_route_candidates = net::rank_route_candidates,
    .record_route_outcome = net::record_route_outcome,
    .record_route_address = net::record_route_address,
    .run_recovery = run_dial_recovery,
    .record_node_success = record_dial_node_success,
    .record_node_failure = record_dial_node_failure,
    .tls_fingerprint_rotation = current_tls_fingerprint_rotation,
    .clear_recovery_for_key = net::clear_recovery_for_key,
};

// ---- Recovery's effects on Cloudflare hosts and the routing reset ------------

void open_cf_recovery_circuit(std::string_view host, std::chrono::milliseconds duration,
                              std::string_view reason, net::EstablishmentStage stage,
                              uint64_t network_generation) {
  cf::open_recovery_circuit(host, duration, reason, network_generation, stage);
}

rt::Task<void> routing_reset_task(core::GenerationSnapshot captured, std::string reason) {
  (void)co_await reset_network_routing_from_task(captured, std::move(reason));
}

// Recovery reports from runtime workers, which never wait for the
// active-session lock: the reset is its own task, which takes the lock on
// the blocking pool. A start or stop that holds the lock meanwhile moves the
// configuration generation, so the reset then finds its snapshot stale.
void request_network_routing_reset(const core::GenerationSnapshot& captured, std::string_view reason) {
  rt::spawn_detached(core::engine_executor(), routing_reset_task(captured, std::string(reason)));
}

constexpr net::RecoveryEffects kRecoveryEffects{
    .forget_cf_host = cf::forget_cf_host,
    .open_recovery_circuit = open_cf_recovery_circuit,
    .close_recovery_circuit = cf::close_recovery_circuit,
    .reset_network_routing = request_network_routing_reset,
};

// ---- The AmneziaWG profile writers' effects on the running tunnel -----------

constexpr awg::ProfileEffects kProfileEffects{
    .advance_tunnel_generation = awg::advance_tunnel_generation,
    .drop_tunnel_for_new_profile = awg::drop_tunnel_for_new_profile,
    .wake_active_session = awg::wake_active_session,
};

void wire_engine() noexcept {
  make_engine_state();
  ws::network_reports_slot().fill(kNetworkReports);
  net::recovery_effects_slot().fill(kRecoveryEffects);
  awg::profile_effects_slot().fill(kProfileEffects);
}

// At load, before any function of the engine can be called.
[[maybe_unused]] const bool g_wired_at_load = (wire_engine(), true);

}  // namespace
}  // namespace zelpor::engine
