/*
 * Does the Internet checksum arithmetic and reads the length fields of raw IP headers. A checksum
 * takes a running 32-bit sum, a fold to 16 bits and, in the header store, the complement. The two
 * length readers treat an unknown first byte differently: the check for outgoing packets refuses
 * it, while the trim of decrypted payloads passes the bytes on whole.
 */
#include "awg/protocol/ip_packet.h"

#include <fmt/format.h>

#include "core/byte_order.h"

namespace zelpor::awg {

uint32_t checksum_add(uint32_t sum, std::span<const uint8_t> bytes) noexcept {
  const std::size_t even = bytes.size() & ~std::size_t{1};
  for (std::size_t i = 0; i < even; i += 2) sum += core::load_be16(&bytes[i]);
  // Only the last piece of a running sum may be odd, since a further piece starts on a new word.
  if (even != bytes.size()) sum += uint32_t{bytes.back()} << 8;
  return sum;
}

// One fold can carry again: 0x1FFFF becomes 0x10000, then 1.
uint16_t checksum_fold(uint32_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void store_ipv4_header_checksum(std::span<uint8_t> header) noexcept {
  // The field must be zero while summed, or its old value would enter the result.
  core::store_be16(&header[10], 0);
  core::store_be16(&header[10], static_cast<uint16_t>(~checksum_fold(checksum_add(0, header))));
}

bool is_well_formed_ip_packet(std::span<const uint8_t> p) noexcept {
  if (p.size() < kIpv4MinHeader) return false;
  switch (p[0] >> 4) {
    case 4: {
      const std::size_t total = core::load_be16(&p[2]);
      return total >= kIpv4MinHeader && total <= p.size();
    }
    case 6:
      return p.size() >= kIpv6Header && kIpv6Header + core::load_be16(&p[4]) <= p.size();
    default:
      return false;
  }
}

rt::Result<std::size_t, std::string> trim_decrypted_ip_packet(std::span<const uint8_t> d) {
  const std::size_t len = d.size();
  if (len == 0) return std::size_t{0};
  if (d[0] == 0x45) {
    if (len < kIpv4MinHeader) {
      return rt::err(fmt::format("Decrypted IPv4 packet too short: {} bytes (expected >= 20)", len));
    }
    const std::size_t total = core::load_be16(&d[2]);
    if (total < kIpv4MinHeader) {
      return rt::err(fmt::format("Decrypted IPv4 total length {} invalid (expected >= 20)", total));
    }
    if (total > len) {
      return rt::err(
          fmt::format("Decrypted IPv4 total length {} exceeds decrypted buffer len {}", total, len));
    }
    return total;
  }
  if (d[0] == 0x60) {
    if (len < kIpv6Header) {
      return rt::err(fmt::format("Decrypted IPv6 packet too short: {} bytes (expected >= 40)", len));
    }
    const std::size_t total = kIpv6Header + core::load_be16(&d[4]);
    if (total > len) {
      return rt::err(
          fmt::format("Decrypted IPv6 total length {} exceeds decrypted buffer len {}", total, len));
    }
    return total;
  }
  // Here a length beyond the buffer is no error: the payload stays untrimmed.
  if ((d[0] >> 4) == 6 && len >= kIpv6Header) {
    const std::size_t total = kIpv6Header + core::load_be16(&d[4]);
    return total <= len ? total : len;
  }
  return len;
}

}  // namespace zelpor::awg
