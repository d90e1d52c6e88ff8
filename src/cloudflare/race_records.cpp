/*
 * Wraps each outcome of a race in one run_guarded call, so its steps belong to the same generation
 * check and the caller gets that check's result. A failure only touches the cooldown; a success
 * touches the cooldown, the node record and the balancer.
 */
#include "cloudflare/race_records.h"

#include <optional>
#include <string>

#include "cloudflare/balancer.h"
#include "core/domain_key.h"
#include "net/node_independence.h"

namespace zelpor::cf {

bool record_rate_limit_guarded(const core::GenerationSnapshot& snapshot, std::string_view host,
                               CooldownScope scope, const ws::ConnectionError& error) {
  return core::engine_generations().run_guarded(snapshot, [&] {
    // Stays empty when the error is no handshake answer; the cooldown is then recorded with a null
    // rejection.
    std::optional<UpgradeRejection> rejection;
    if (const auto* rejected = error.as_handshake()) rejection = upgrade_rejection_of(*rejected);
    record_rate_limit(host, scope, rejection ? &*rejection : nullptr);
  });
}

bool record_race_success_guarded(const core::GenerationSnapshot& snapshot, std::string_view host,
                                 CooldownScope scope, const ws::WsStreamPtr& stream, int dc, bool is_media) {
  return core::engine_generations().run_guarded(snapshot, [&] {
    clear_cooldown(host, scope);
    const std::string key = core::normalize_domain(host);
    if (stream) {
      if (const auto peer = stream->peer_ip()) net::record_node_success(key, *peer, stream->colo());
    }
    domain_balancer().write([&](DomainBalancer& balancer) { balancer.set_active_domain(dc, is_media, key); });
  });
}

}  // namespace zelpor::cf
