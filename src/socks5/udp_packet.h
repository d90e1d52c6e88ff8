// The IP/UDP packets a SOCKS5 UDP flow sends through the AmneziaWG tunnel:
// one payload wrapped into one IPv4 or IPv6 packet holding one UDP datagram,
// and the ports, addresses and payload read back out of a tunnel packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace zelpor::socks5 {

inline constexpr uint8_t kIpProtocolUdp = 17;
inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::size_t kUdpHeaderSize = 8;
// The largest payload one packet of each family can carry: an IPv4 total
// length counts both headers, an IPv6 payload length only the UDP header.
inline constexpr std::size_t kMaxIpv4UdpPayload = 65535 - kIpv4HeaderSize - kUdpHeaderSize;
inline constexpr std::size_t kMaxIpv6UdpPayload = 65535 - kUdpHeaderSize;

// A 20-byte header (don't fragment, TTL 64) and the UDP header in front of
// the payload (at most kMaxIpv4UdpPayload bytes), both checksums filled
// in; payload.size() + 28 bytes.
std::vector<uint8_t> build_ipv4_udp_packet(const boost::asio::ip::address_v4& source,
                                           const boost::asio::ip::address_v4& destination,
                                           uint16_t source_port, uint16_t destination_port,
                                           std::span<const uint8_t> payload);

// A 40-byte header (no extension headers, hop limit 64) and the UDP header
// in front of the payload (at most kMaxIpv6UdpPayload bytes);
// payload.size() + 48 bytes.
std::vector<uint8_t> build_ipv6_udp_packet(const boost::asio::ip::address_v6& source,
                                           const boost::asio::ip::address_v6& destination,
                                           uint16_t source_port, uint16_t destination_port,
                                           std::span<const uint8_t> payload);

// The same two into `out` after `headroom` zero bytes (room for the
// framing that will go in front of the packet); the capacity of `out` is
// kept from call to call.
void build_ipv4_udp_packet(std::vector<uint8_t>& out, std::size_t headroom,
                           const boost::asio::ip::address_v4& source,
                           const boost::asio::ip::address_v4& destination, uint16_t source_port,
                           uint16_t destination_port, std::span<const uint8_t> payload);
void build_ipv6_udp_packet(std::vector<uint8_t>& out, std::size_t headroom,
                           const boost::asio::ip::address_v6& source,
                           const boost::asio::ip::address_v6& destination, uint16_t source_port,
                           uint16_t destination_port, std::span<const uint8_t> payload);

struct IpUdpPacket {
  std::span<const uint8_t> payload;  // inside the parsed packet
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  boost::asio::ip::address source;
  boost::asio::ip::address destination;
};

// The UDP datagram inside a tunnel packet, or nothing when the bytes are not
// an IPv4 or IPv6 packet whose UDP header and UDP length fit. Checksums are
// not checked and the IPv4 total length is not read. IPv4 headers shorter
// than 20 bytes and fragments after the first (which hold no UDP header)
// are refused, as are IPv6 packets with extension headers. Copies nothing.
std::optional<IpUdpPacket> parse_ip_udp_packet(std::span<const uint8_t> packet) noexcept;

}  // namespace zelpor::socks5
