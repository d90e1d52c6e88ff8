// Default profile and settings values: no profile installed (IPv4 only,
// no round-trip sample), transport TLS off, not an IPv6-only network.
#include "cloudflare/engine_links.h"

#include <algorithm>
#include <atomic>

namespace zelpor::cf {

namespace {
std::atomic<bool> g_tls_enabled{false};
std::atomic<bool> g_ipv6_only_network{false};
}  // namespace

bool tls_enabled() noexcept { return g_tls_enabled.load(std::memory_order_relaxed); }
bool ipv6_only_network() noexcept { return g_ipv6_only_network.load(std::memory_order_relaxed); }
void store_tls_enabled(bool enabled) noexcept { g_tls_enabled.store(enabled, std::memory_order_relaxed); }
void store_ipv6_only_network(bool enabled) noexcept {
  g_ipv6_only_network.store(enabled, std::memory_order_relaxed);
}
bool is_mobile() noexcept { return false; }

std::vector<boost::asio::ip::address> order_addresses_by_family(
    std::vector<boost::asio::ip::address> addresses) {
  std::erase_if(addresses, [](const auto& a) { return !a.is_v4(); });
  return addresses;
}

std::chrono::milliseconds profile_connect_timeout(bool long_variant) {
  return std::chrono::milliseconds(long_variant ? 4000 : 2500);
}

}  // namespace zelpor::cf
