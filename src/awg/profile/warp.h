// Cloudflare WARP: the built-in peer of the AmneziaWG uplink. The values
// are the public facts of the service (its WireGuard public key, its UDP
// endpoints and ports, its address blocks); there is no built-in private
// key: a profile has one only once the embedder sets it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "awg/primitives/x25519.h"

namespace zelpor::awg {

// The WARP peer's X25519 public key: 44 characters of standard Base64, the
// one copy that the profile and the probes use.
inline constexpr std::string_view warp_peer_public_key = "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=";

// The same key decoded.
const PublicKey& warp_peer_public_key_bytes() noexcept;

inline constexpr std::string_view kWarpEndpoint = "162.159.192.1:500";

// Where a WARP dial turns when the endpoint fails: WARP's published client
// domain on its port 2408 and address literals inside WARP's published
// blocks, on the ports the service answers (500, 4500). No other name is
// listed: every name here is looked up at each failover.
inline constexpr std::array<std::string_view, 6> WARP_FALLBACK_ENDPOINTS = {
    "162.159.193.10:500", "engage.cloudflareclient.com:2408",
    "162.159.192.1:4500", "162.159.195.1:4500",
    "188.114.97.1:4500",  "188.114.98.1:500",
};

// WARP's client domain, a Cloudflare domain and WARP's own subdomain of it:
// an endpoint naming any of them is a WARP peer.
inline constexpr std::array<std::string_view, 3> kWarpHostNameStrings = {
    "cloudflareclient.com",
    "cloudflare.com",
    "warp.cloudflare.com",
};

std::vector<std::string> warp_fallback_endpoints();

bool is_warp_peer_key(std::span<const uint8_t, 32> key) noexcept;

// True when the endpoint text (any case) contains a WARP host-name string,
// or when its host is an IPv4 literal in 188.114.96.0/22 or 162.159.192.x
// to 162.159.204.x, or an IPv6 literal in 2606:4700::/32.
bool is_warp_endpoint_host(std::string_view endpoint);

}  // namespace zelpor::awg
