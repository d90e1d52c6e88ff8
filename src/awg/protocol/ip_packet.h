// What the transport layer reads of the IP packets it carries: whether an
// outgoing packet is a well-formed IPv4 or IPv6 packet (only those are
// rounded up to 16 bytes), and where a decrypted packet ends inside its
// zero padding; and the Internet checksum of the headers it builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/result.h"

namespace zelpor::awg {

inline constexpr std::size_t kIpv4MinHeader = 20;
inline constexpr std::size_t kIpv6Header = 40;

// The running sum of the Internet checksum: big-endian 16-bit words, an odd
// last byte as the high byte of a word.
uint32_t checksum_add(uint32_t sum, std::span<const uint8_t> bytes) noexcept;
// The sum with its carries folded back into 16 bits until none are left.
uint16_t checksum_fold(uint32_t sum) noexcept;
// Fills in the checksum field of an IPv4 header (all of its bytes).
void store_ipv4_header_checksum(std::span<uint8_t> header) noexcept;

// At least 20 bytes, and an IPv4 header whose total length lies in
// 20..len, or an IPv6 header (at least 40 bytes) whose 40 + payload length
// is at most len.
bool is_well_formed_ip_packet(std::span<const uint8_t> packet) noexcept;

// The length of the IP packet at the front of a decrypted payload: 0 for a
// keepalive; the IPv4 total length for a 0x45 header; 40 + the payload
// length for a 0x60 header (and for any other IPv6 first byte when it fits);
// otherwise the whole payload, padding included.
rt::Result<std::size_t, std::string> trim_decrypted_ip_packet(std::span<const uint8_t> decrypted);

}  // namespace zelpor::awg
