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

#include "awg/x25519.h"

namespace zelpor::awg {

// The WARP peer's X25519 public key: 44 characters of standard Base64, the
// one copy that the profile and the probes use.
inline constexpr std::string_view warp_peer_public_key = "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=";

// The same key decoded.
const PublicKey& warp_peer_public_key_bytes() noexcept;

inline constexpr std::string_view kWarpEndpoint = "162.159.192.1:500";

inline constexpr std::array<std::string_view, 16> WARP_FALLBACK_ENDPOINTS = {
    "162.159.193.10:500",
    "engage.cloudflareclient.com:2408",
    "162.159.192.1:4500",
    "162.159.195.1:4500",
    "edge-01.warp.cloudflare.com:4500",
    "edge-02.warp.cloudflare.com:4500",
    "edge-03.warp.cloudflare.com:4500",
    "edge-04.warp.cloudflare.com:4500",
    "edge-05.warp.cloudflare.com:4500",
    "edge-06.warp.cloudflare.com:4500",
    "edge-07.warp.cloudflare.com:4500",
    "edge-08.warp.cloudflare.com:4500",
    "edge-09.warp.cloudflare.com:4500",
    "edge-10.warp.cloudflare.com:4500",
    "188.114.97.1:4500",
    "188.114.98.1:500",
};

// WARP's client domain, a Cloudflare domain and the domain of the fallback
// host names.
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
