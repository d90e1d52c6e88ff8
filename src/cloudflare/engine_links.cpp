// Default profile and settings values: no profile installed (IPv4 only,
// no round-trip sample), transport TLS off, not an IPv6-only network.
#include "cloudflare/engine_links.h"

#include <algorithm>

namespace zelpor::cf {

bool tls_enabled() noexcept { return false; }
bool ipv6_only_network() noexcept { return false; }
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
