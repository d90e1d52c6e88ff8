/*
 * Builds IPv4 and IPv6 packets around a UDP payload and takes received ones apart. The builders
 * that return a vector run the ones that fill a caller's buffer, with no headroom. Those zero the
 * buffer, write the addresses and the UDP part, and compute the UDP checksum last, since it covers
 * all of these. The parser copies the addresses but returns the payload as a view into the packet
 * it was given.
 */
#include "socks5/udp_packet.h"

#include <algorithm>

#include "awg/protocol/ip_packet.h"
#include "core/byte_order.h"

namespace zelpor::socks5 {
namespace {

namespace ip = boost::asio::ip;

// Version 4 and a header of 5 words, 20 bytes, so no options; it must agree with kIpv4HeaderSize.
constexpr uint8_t kIpv4VersionIhl = 0x45;
constexpr uint16_t kIpv4DontFragment = 0x4000;
// The low 13 bits of the word whose top bits are the flags.
constexpr uint16_t kIpv4FragmentOffsetMask = 0x1FFF;
constexpr uint8_t kHopLimit = 64;

using awg::checksum_add;
using awg::checksum_fold;
using core::load_be16;
using core::store_be16;

// A UDP checksum of 0 means "none computed"; its one's-complement twin
// 0xFFFF is sent instead.
uint16_t udp_checksum(uint32_t pseudo_header_sum, std::span<const uint8_t> udp) noexcept {
  // The cast drops the upper bits that ~ sets in the wider integer. A folded sum of 0xFFFF gives 0
  // here and goes out as 0xFFFF.
  const uint16_t complement = static_cast<uint16_t>(~checksum_fold(checksum_add(pseudo_header_sum, udp)));
  return complement == 0 ? 0xFFFF : complement;
}

// Ports, length and checksum-less UDP header, then the payload.
void write_udp_datagram(uint8_t* udp, uint16_t source_port, uint16_t destination_port,
                        std::span<const uint8_t> payload) noexcept {
  store_be16(udp, source_port);
  store_be16(udp + 2, destination_port);
  // The checksum field at offset 6 is not written: it must still be zero when the sum is taken.
  store_be16(udp + 4, static_cast<uint32_t>(kUdpHeaderSize + payload.size()));
  std::copy(payload.begin(), payload.end(), udp + kUdpHeaderSize);
}

// The packet in a buffer of its own, from a builder into a kept buffer.
template <class Build>
std::vector<uint8_t> packet_of_its_own(const Build& build) {
  std::vector<uint8_t> packet;
  build(packet);
  return packet;
}

}  // namespace

std::vector<uint8_t> build_ipv4_udp_packet(const ip::address_v4& source, const ip::address_v4& destination,
                                           uint16_t source_port, uint16_t destination_port,
                                           std::span<const uint8_t> payload) {
  return packet_of_its_own([&](std::vector<uint8_t>& out) {
    build_ipv4_udp_packet(out, 0, source, destination, source_port, destination_port, payload);
  });
}

std::vector<uint8_t> build_ipv6_udp_packet(const ip::address_v6& source, const ip::address_v6& destination,
                                           uint16_t source_port, uint16_t destination_port,
                                           std::span<const uint8_t> payload) {
  return packet_of_its_own([&](std::vector<uint8_t>& out) {
    build_ipv6_udp_packet(out, 0, source, destination, source_port, destination_port, payload);
  });
}

// The length fields have 16 bits and nothing here checks the size, so the caller must keep the
// payload within 65507 bytes (65535 less 20 and 8).
void build_ipv4_udp_packet(std::vector<uint8_t>& out, std::size_t headroom, const ip::address_v4& source,
                           const ip::address_v4& destination, uint16_t source_port, uint16_t destination_port,
                           std::span<const uint8_t> payload) {
  const std::size_t udp_length = kUdpHeaderSize + payload.size();
  // Clears what an earlier packet left in a reused buffer, so the fields not written below, both
  // checksums among them, start at zero. It may reallocate, so pointers are taken after it.
  out.assign(headroom + kIpv4HeaderSize + udp_length, 0);
  uint8_t* p = out.data() + headroom;
  p[0] = kIpv4VersionIhl;
  // The total length counts the IP header: 128 for a payload of 100 bytes.
  store_be16(p + 2, static_cast<uint32_t>(kIpv4HeaderSize + udp_length));
  store_be16(p + 6, kIpv4DontFragment);
  p[8] = kHopLimit;
  p[9] = kIpProtocolUdp;
  const auto src = source.to_bytes();
  const auto dst = destination.to_bytes();
  std::copy(src.begin(), src.end(), p + 12);
  std::copy(dst.begin(), dst.end(), p + 16);
  // Must follow every write to the IP header, which the checksum covers.
  awg::store_ipv4_header_checksum({p, kIpv4HeaderSize});

  uint8_t* udp = p + kIpv4HeaderSize;
  write_udp_datagram(udp, source_port, destination_port, payload);
  // The pseudo-header: protocol and UDP length as the starting sum, then source and destination,
  // which lie side by side in the 8 bytes at 12.
  const uint32_t pseudo = checksum_add(kIpProtocolUdp + static_cast<uint32_t>(udp_length), {p + 12, 8});
  store_be16(udp + 6, udp_checksum(pseudo, {udp, udp_length}));
}

void build_ipv6_udp_packet(std::vector<uint8_t>& out, std::size_t headroom, const ip::address_v6& source,
                           const ip::address_v6& destination, uint16_t source_port, uint16_t destination_port,
                           std::span<const uint8_t> payload) {
  const std::size_t udp_length = kUdpHeaderSize + payload.size();
  out.assign(headroom + kIpv6HeaderSize + udp_length, 0);
  uint8_t* p = out.data() + headroom;
  p[0] = 0x60;
  // Unlike IPv4's total length, this leaves out the IP header: 108 for a payload of 100 bytes.
  store_be16(p + 4, static_cast<uint32_t>(udp_length));
  p[6] = kIpProtocolUdp;
  p[7] = kHopLimit;
  const auto src = source.to_bytes();
  const auto dst = destination.to_bytes();
  std::copy(src.begin(), src.end(), p + 8);
  std::copy(dst.begin(), dst.end(), p + 24);

  uint8_t* udp = p + kIpv6HeaderSize;
  write_udp_datagram(udp, source_port, destination_port, payload);
  // The pseudo-header's 32-bit length and next header, as 16-bit words.
  const uint32_t pseudo = checksum_add(
      static_cast<uint32_t>(udp_length >> 16) + static_cast<uint32_t>(udp_length & 0xFFFF) + kIpProtocolUdp,
      {p + 8, 32});
  // IPv6 has no header checksum, so this one alone covers the addresses, through the
  // pseudo-header.
  store_be16(udp + 6, udp_checksum(pseudo, {udp, udp_length}));
}

std::optional<IpUdpPacket> parse_ip_udp_packet(std::span<const uint8_t> p) noexcept {
  const std::size_t len = p.size();
  if (len == 0) return std::nullopt;
  IpUdpPacket out;
  std::size_t udp_at = 0;
  switch (p[0] >> 4) {
    case 4: {
      if (len < kIpv4HeaderSize) return std::nullopt;
      // The low four bits count 4-byte words: 0x46 gives 24 bytes, and the options are skipped.
      const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
      if (header < kIpv4HeaderSize || len < header + kUdpHeaderSize || p[9] != kIpProtocolUdp)
        return std::nullopt;
      // A later fragment carries no UDP header, so its bytes would be misread as ports. A first
      // fragment passes here but fails the length check below, as its UDP length covers the whole
      // datagram.
      if ((load_be16(&p[6]) & kIpv4FragmentOffsetMask) != 0) return std::nullopt;
      ip::address_v4::bytes_type src, dst;
      std::copy_n(&p[12], 4, src.begin());
      std::copy_n(&p[16], 4, dst.begin());
      out.source = ip::address_v4(src);
      out.destination = ip::address_v4(dst);
      udp_at = header;
      break;
    }
    case 6: {
      // UDP must follow the fixed header directly; a packet with extension headers is refused.
      if (len < kIpv6HeaderSize + kUdpHeaderSize || p[6] != kIpProtocolUdp) return std::nullopt;
      ip::address_v6::bytes_type src, dst;
      std::copy_n(&p[8], 16, src.begin());
      std::copy_n(&p[24], 16, dst.begin());
      out.source = ip::address_v6(src);
      out.destination = ip::address_v6(dst);
      udp_at = kIpv6HeaderSize;
      break;
    }
    default:
      return std::nullopt;
  }
  // Both cases have made sure that 8 bytes follow udp_at, so these reads stay inside the packet
  // and len - udp_at cannot wrap.
  const std::size_t udp_length = load_be16(&p[udp_at + 4]);
  // A length below 8 would wrap the payload size computed below.
  if (len - udp_at < udp_length || udp_length < kUdpHeaderSize) return std::nullopt;
  out.source_port = load_be16(&p[udp_at]);
  out.destination_port = load_be16(&p[udp_at + 2]);
  // The UDP length sets the end, not the packet's: with 130 bytes, a 20-byte header and a UDP
  // length of 108, the payload is 100 bytes and the last two are left out.
  out.payload = p.subspan(udp_at + kUdpHeaderSize, udp_length - kUdpHeaderSize);
  return out;
}

}  // namespace zelpor::socks5
