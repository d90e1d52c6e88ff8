/*
 * Takes apart the SOCKS5 UDP datagrams a client sends, builds the header for the answers, and
 * decides which source endpoint may use the relay. A parsed datagram holds views into the caller's
 * bytes, so those bytes must outlive it. The address rule and the pinned endpoint live in the
 * caller's UdpClientPin, which pin_udp_client changes and the const checks only read.
 */
#include "socks5/udp_datagram.h"

#include <netinet/in.h>

#include <fmt/format.h>

#include "core/byte_order.h"
#include "socks5/handshake.h"

namespace zelpor::socks5 {
namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t kUdpHeaderMin = 7;   // up to ATYP, plus a name length byte
constexpr std::size_t kIpv4Datagram = 10;  // header with an IPv4 address
constexpr std::size_t kIpv6Datagram = 22;  // header with an IPv6 address

}  // namespace

rt::Result<Socks5UdpDatagram, std::string_view> parse_socks5_udp_datagram(std::span<const uint8_t> b) {
  // Makes b[0] to b[4] readable below, the name's length byte included.
  if (b.size() < kUdpHeaderMin) return rt::err(std::string_view("datagram too short for SOCKS5 UDP header"));
  if (b[0] != 0 || b[1] != 0) return rt::err(std::string_view("invalid SOCKS5 UDP reserved bytes"));
  if (b[2] != 0) return rt::err(std::string_view("SOCKS5 UDP fragmentation not supported"));
  Socks5UdpDatagram d;
  d.atyp = b[3];
  std::size_t address_at = 4;
  std::size_t address_len = 0;
  switch (d.atyp) {
    case kAtypIpv4:
      if (b.size() < kIpv4Datagram) return rt::err(std::string_view("truncated IPv4 SOCKS5 UDP datagram"));
      address_len = 4;
      break;
    case kAtypDomain:
      address_len = b[4];
      address_at = 5;
      // The minimum already counts the length byte and the port, so a name of 11 bytes needs 18
      // bytes in all.
      if (b.size() < address_len + kUdpHeaderMin) {
        return rt::err(std::string_view("truncated domain SOCKS5 UDP datagram"));
      }
      break;
    case kAtypIpv6:
      if (b.size() < kIpv6Datagram) return rt::err(std::string_view("truncated IPv6 SOCKS5 UDP datagram"));
      address_len = 16;
      break;
    default:
      return rt::err(std::string_view("unsupported SOCKS5 UDP address type"));
  }
  // Each case has checked that the port's two bytes are there. For IPv4 the port is at 8 and the
  // payload starts at 10; a datagram of exactly 10 bytes has an empty payload.
  const std::size_t port_at = address_at + address_len;
  d.address = b.subspan(address_at, address_len);
  d.port = core::load_be16(&b[port_at]);
  const std::string host = socks5_host_text(d.atyp, d.address);
  d.target = d.atyp == kAtypIpv6 ? fmt::format("[{}]:{}", host, d.port) : fmt::format("{}:{}", host, d.port);
  d.payload = b.subspan(port_at + 2);
  return d;
}

std::vector<uint8_t> build_socks5_udp_header(uint8_t atyp, std::span<const uint8_t> address, uint16_t port) {
  std::vector<uint8_t> header{0, 0, 0, atyp};
  // One byte holds the length, so a name must be at most 255 bytes, as a parsed one is.
  if (atyp == kAtypDomain) header.push_back(static_cast<uint8_t>(address.size()));
  header.insert(header.end(), address.begin(), address.end());
  header.push_back(static_cast<uint8_t>(port >> 8));
  header.push_back(static_cast<uint8_t>(port));
  return header;
}

bool is_loopback_address(const ip::address& address) noexcept {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == ip::address_v6::loopback();
}

bool same_socket_address(const ip::udp::endpoint& a, const ip::udp::endpoint& b) noexcept {
  if (a.address() != b.address() || a.port() != b.port()) return false;
  if (!a.address().is_v6()) return true;
  // The addresses are equal and a's is IPv6, so b's is too and both casts hold.
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* b6 = reinterpret_cast<const sockaddr_in6*>(b.data());
  return a6->sin6_flowinfo == b6->sin6_flowinfo && a6->sin6_scope_id == b6->sin6_scope_id;
}

bool UdpClientPin::address_allowed(const ip::address& source) const noexcept {
  if (loopback_only) return is_loopback_address(source);
  return source == expected_ip;  // unequal across families
}

bool UdpClientPin::port_allowed(const ip::udp::endpoint& source) const noexcept {
  return !pinned_endpoint || same_socket_address(source, *pinned_endpoint);
}

rt::Status<std::string_view> pin_udp_client(UdpClientPin& pin, const ip::udp::endpoint& source) {
  if (!pin.address_allowed(source.address())) return rt::err(kUnauthorizedIp);
  if (!pin.pinned_endpoint) {
    pin.pinned_endpoint = source;
    return rt::ok_status;
  }
  if (!same_socket_address(source, *pin.pinned_endpoint)) return rt::err(kUnauthorizedPort);
  return rt::ok_status;
}

}  // namespace zelpor::socks5
