/*
 * Forwards each call to the core settings and network profile and keeps no state here, so two
 * calls in a row may give different answers.
 */
#include "cloudflare/engine_links.h"

#include "core/network_profile.h"
#include "core/settings.h"
#include "core/tuning.h"

namespace zelpor::cf {

bool tls_enabled() noexcept { return core::tls_enabled(); }
bool ipv6_only_network() noexcept {
  // Relaxed order is enough for a flag read by itself.
  return core::engine_settings().ipv6_only_network.load(std::memory_order_relaxed);
}
bool is_mobile() noexcept { return core::is_mobile(); }

std::vector<boost::asio::ip::address> order_addresses_by_family(
    std::vector<boost::asio::ip::address> addresses) {
  return core::order_addresses_by_family(std::move(addresses));
}

std::chrono::milliseconds profile_connect_timeout(bool long_variant) {
  return core::profile_connect_timeout(long_variant);
}

}  // namespace zelpor::cf
