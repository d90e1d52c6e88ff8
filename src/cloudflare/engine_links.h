// The engine-wide settings and network-profile values that the Cloudflare
// uplinks read, gathered in one place so the subsystem reads them through
// one door.
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace zelpor::cf {

// Transport TLS: uplinks on port 443 with TLS, else plain WebSocket on 80.
bool tls_enabled() noexcept;
// Set by SetIpv6OnlyNetwork: the fallback addresses list IPv6 first.
bool ipv6_only_network() noexcept;
// The installed network profile is metered or cellular.
bool is_mobile() noexcept;
// The profile's IP family preference applied to a resolved list.
std::vector<boost::asio::ip::address> order_addresses_by_family(
    std::vector<boost::asio::ip::address> addresses);
// The profile's connect time-out (long variant on mobile networks).
std::chrono::milliseconds profile_connect_timeout(bool long_variant);

}  // namespace zelpor::cf
