// IP address literals of a profile: the tunnel addresses and the hosts of
// endpoints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelpor::awg {

using Ipv4Address = std::array<uint8_t, 4>;
using Ipv6Address = std::array<uint8_t, 16>;

// Dotted-quad decimal only ("10.0.0.2"; no leading zeros, no shorter forms).
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
// The textual IPv6 forms, without brackets or zone.
std::optional<Ipv6Address> parse_ipv6(std::string_view text);

std::string format_ipv4(const Ipv4Address& address);

}  // namespace zelpor::awg
