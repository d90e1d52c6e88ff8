/*
 * Computes the delay between candidate dials and tells whether an address lies in a fixed table of
 * IPv6 prefixes, which the sort predicate uses to put such addresses last.
 */
#include "ws/candidates.h"

#include <algorithm>
#include <array>

#include "core/byte_order.h"

namespace zelpor::ws {
namespace {

struct Ipv6Prefix {
  std::array<uint8_t, 4> head;  // first 32 bits
  int bits;
};
// Each head has zeros below its prefix length; the masked comparison could not match otherwise.
constexpr std::array<Ipv6Prefix, 7> kCloudflareIpv6{{
    {{0x24, 0x00, 0xcb, 0x00}, 32},
    {{0x24, 0x05, 0x81, 0x00}, 32},
    {{0x24, 0x05, 0xb5, 0x00}, 32},
    {{0x26, 0x06, 0x47, 0x00}, 32},
    {{0x28, 0x03, 0xf8, 0x00}, 32},
    {{0x2a, 0x06, 0x98, 0xc0}, 29},
    {{0x2c, 0x0f, 0xf2, 0x48}, 32},
}};

}  // namespace

std::chrono::milliseconds candidate_stagger_for(uint64_t delay_ms, int64_t srtt_ms, bool is_mobile) noexcept {
  if (delay_ms > 0) {
    uint64_t clamped = std::clamp<uint64_t>(delay_ms, 50, 2000);
    // Integer division drops the remainder, so adding 25 first rounds to the nearest step: 124
    // gives 149 / 50 * 50 = 100, and 125 gives 150.
    uint64_t rounded = (clamped + 25) / 50 * 50;
    return std::chrono::milliseconds(rounded);
  }
  if (srtt_ms > 0) return std::chrono::milliseconds(std::clamp<int64_t>(srtt_ms, 80, 800));
  return std::chrono::milliseconds(is_mobile ? 180 : 150);
}

bool is_cloudflare_ipv6(const boost::asio::ip::address& address) noexcept {
  if (!address.is_v6()) return false;
  const auto bytes = address.to_v6().to_bytes();
  const uint32_t head = core::load_be32(bytes.data());
  for (const auto& p : kCloudflareIpv6) {
    const uint32_t base = core::load_be32(p.head.data());
    // For 29 bits the shift is 3, so the last three bits of the head are ignored and eight
    // consecutive heads match. A length of 0 would shift by 32, which is undefined for this type.
    const uint32_t mask = ~uint32_t{0} << (32 - p.bits);
    if ((head & mask) == base) return true;
  }
  return false;
}

bool cmp_cloudflare_ipv6(const boost::asio::ip::address& a, const boost::asio::ip::address& b) noexcept {
  return !is_cloudflare_ipv6(a) && is_cloudflare_ipv6(b);
}

}  // namespace zelpor::ws
