// The SOCKS5 UDP datagram on an association's relay port, both ways, and
// the rule of which client endpoint may use the relay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/result.h"

namespace zelpor::socks5 {

// A client datagram taken apart. The views point into the received bytes.
struct Socks5UdpDatagram {
  uint8_t atyp = 0;
  std::span<const uint8_t> address;  // 4, L or 16 bytes, without the length byte
  uint16_t port = 0;
  std::string target;  // "a.b.c.d:port", "name:port" or "[v6]:port"
  std::span<const uint8_t> payload;
};

// RSV 0 0, FRAG 0, ATYP, DST.ADDR, DST.PORT, DATA; the error is the text
// of the first check that fails.
rt::Result<Socks5UdpDatagram, std::string_view> parse_socks5_udp_datagram(std::span<const uint8_t> bytes);

// The header in front of every payload sent back to the client for one
// target: 0 0 0, ATYP, the name's length for ATYP 3, the address bytes and
// the port.
std::vector<uint8_t> build_socks5_udp_header(uint8_t atyp, std::span<const uint8_t> address, uint16_t port);

// IPv4 127.0.0.0/8 or IPv6 ::1.
bool is_loopback_address(const boost::asio::ip::address& address) noexcept;

// Family, address and port equal; for IPv6 also flow information and scope.
bool same_socket_address(const boost::asio::ip::udp::endpoint& a,
                         const boost::asio::ip::udp::endpoint& b) noexcept;

// Which client endpoint an association accepts datagrams from.
struct UdpClientPin {
  std::optional<boost::asio::ip::udp::endpoint> pinned_endpoint;
  boost::asio::ip::address expected_ip;
  bool loopback_only = false;  // the control connection came from loopback

  // Any loopback source when loopback_only, else exactly expected_ip.
  bool address_allowed(const boost::asio::ip::address& source) const noexcept;
  // Nothing pinned yet, or the source is the pinned endpoint.
  bool port_allowed(const boost::asio::ip::udp::endpoint& source) const noexcept;
};

inline constexpr std::string_view kUnauthorizedIp = "Unauthorized IP";
inline constexpr std::string_view kUnauthorizedPort = "Unauthorized port (pinned to different endpoint)";

// Checks the source; when nothing is pinned yet, pins it.
rt::Status<std::string_view> pin_udp_client(UdpClientPin& pin, const boost::asio::ip::udp::endpoint& source);

}  // namespace zelpor::socks5
