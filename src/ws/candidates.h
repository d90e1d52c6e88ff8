// Candidate-address helpers of the uplink race: the pacing period and the
// sort key that moves Cloudflare IPv6 addresses behind all others.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/ip/address.hpp>

namespace zelpor::ws {

// The pacing period from the profile's values: a configured Happy Eyeballs
// delay clamped to 50..2000 ms and rounded to 50 ms (halves up); else a
// measured smoothed RTT clamped to 80..800 ms; else 150 ms (180 ms mobile).
std::chrono::milliseconds candidate_stagger_for(uint64_t happy_eyeballs_delay_ms, int64_t smoothed_rtt_ms,
                                                bool is_mobile) noexcept;

// True when the address is IPv6 inside one of Cloudflare's seven prefixes.
bool is_cloudflare_ipv6(const boost::asio::ip::address& address) noexcept;
// Stable-sort key: a before b exactly when a is not and b is such an address.
bool cmp_cloudflare_ipv6(const boost::asio::ip::address& a, const boost::asio::ip::address& b) noexcept;

}  // namespace zelpor::ws
