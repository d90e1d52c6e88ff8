/*
 * Decides whether a profile's peer is a WARP peer, by its public key or by its endpoint text, and
 * supplies the built-in key and fallback endpoints. The endpoint test looks for known names in the
 * whole text first and then parses the host part as an IPv4 or IPv6 literal. Nothing here resolves
 * names or changes state after the key's first decoding.
 */
#include "awg/profile/warp.h"

#include <algorithm>

#include "awg/profile/address.h"
#include "awg/profile/encoding.h"
#include "core/panic.h"
#include "core/text.h"

namespace zelpor::awg {
namespace {

// An IPv4 block: the first two octets and an inclusive range of third ones.
struct Ipv4Block {
  uint8_t first, second, third_low, third_high;
  bool contains(const Ipv4Address& a) const noexcept {
    return a[0] == first && a[1] == second && a[2] >= third_low && a[2] <= third_high;
  }
};

constexpr Ipv4Block kWarpBlocks[] = {
    {188, 114, 96, 99},    // 188.114.96.0/22
    {162, 159, 192, 204},  // 162.159.192.x .. 162.159.204.x
};

constexpr uint8_t kWarpIpv6Prefix[4] = {0x26, 0x06, 0x47, 0x00};  // 2606:4700::/32

std::string_view endpoint_host(std::string_view endpoint) noexcept {
  if (!endpoint.empty() && endpoint.front() == '[') {
    const std::string_view rest = endpoint.substr(1);
    return rest.substr(0, rest.find(']'));
  }
  return endpoint.substr(0, endpoint.find(':'));
}

}  // namespace

const PublicKey& warp_peer_public_key_bytes() noexcept {
  // Decoded on the first call and kept; initialisation of a local static is thread-safe. The size
  // is asserted before the copy because the output array is fixed.
  static const PublicKey key = [] {
    const auto decoded = decode_base64(warp_peer_public_key);
    ZELPOR_ASSERT(decoded.ok() && decoded.value().size() == 32);
    PublicKey out;
    std::copy(decoded.value().begin(), decoded.value().end(), out.begin());
    return out;
  }();
  return key;
}

std::vector<std::string> warp_fallback_endpoints() {
  return {WARP_FALLBACK_ENDPOINTS.begin(), WARP_FALLBACK_ENDPOINTS.end()};
}

bool is_warp_peer_key(std::span<const uint8_t, 32> key) noexcept {
  return std::equal(key.begin(), key.end(), warp_peer_public_key_bytes().begin());
}

bool is_warp_endpoint_host(std::string_view endpoint) {
  const std::string lower = core::ascii_lower(endpoint);
  for (std::string_view name : kWarpHostNameStrings) {
    if (lower.find(name) != std::string::npos) return true;
  }
  const std::string_view host = endpoint_host(endpoint);
  if (const auto v4 = parse_ipv4(host)) {
    return std::any_of(std::begin(kWarpBlocks), std::end(kWarpBlocks),
                       [&](const Ipv4Block& block) { return block.contains(*v4); });
  }
  // Comparing four bytes is the /32 test; the other twelve may hold anything.
  if (const auto v6 = parse_ipv6(host)) return std::equal(v6->begin(), v6->begin() + 4, kWarpIpv6Prefix);
  return false;
}

}  // namespace zelpor::awg
