// A SOCKS5 UDP client for the tests, written from RFC 1928: the control
// connection to the proxy, the UDP ASSOCIATE with an unspecified address of
// the proxy's family, and SOCKS5 UDP datagrams both ways on a socket
// connected to the relay port of the reply. IPv4 or IPv6 alike.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.h"

namespace zelpor::test {

// The SOCKS5 UDP header for an IP literal (ATYP 1 or 4).
inline std::vector<uint8_t> socks5_udp_header(const std::string& ip, uint16_t port) {
  sockaddr_storage address;
  socklen_t len = 0;
  fill_address(ip, port, address, len);
  std::vector<uint8_t> header = {0, 0, 0};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
    header.push_back(1);
    header.insert(header.end(), v4, v4 + 4);
  } else {
    const auto* v6 = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    header.push_back(4);
    header.insert(header.end(), v6, v6 + 16);
  }
  header.insert(header.end(), {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  return header;
}

// The SOCKS5 UDP header for a name (ATYP 3), its bytes as they are.
inline std::vector<uint8_t> socks5_udp_name_header(std::string_view name, uint16_t port) {
  std::vector<uint8_t> header(5 + name.size() + 2, 0);
  header[3] = 3;
  header[4] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), header.begin() + 5);
  header[5 + name.size()] = static_cast<uint8_t>(port >> 8);
  header[6 + name.size()] = static_cast<uint8_t>(port);
  return header;
}

class Socks5UdpClient {
 public:
  Socks5UdpClient(const std::string& proxy, uint16_t proxy_port) {
    control_ = connect_tcp(proxy, proxy_port);
    const auto method = control_ < 0 ? std::nullopt : exchange({5, 1, 0}, 2);
    if (!method || (*method)[1] != 0) return;
    const bool v6 = proxy.find(':') != std::string::npos;
    std::vector<uint8_t> request = {5, 3, 0, static_cast<uint8_t>(v6 ? 4 : 1)};
    request.resize(request.size() + (v6 ? 16 : 4) + 2, 0);
    const auto reply = exchange(request, v6 ? 22 : 10);
    if (!reply || (*reply)[1] != 0) return;
    const uint16_t relay_port = static_cast<uint16_t>(reply->at(reply->size() - 2) << 8 | reply->back());
    sockaddr_storage relay;
    socklen_t len = 0;
    fill_address(proxy, relay_port, relay, len);
    udp_ = ::socket(relay.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int room = 4 << 20;
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (::connect(udp_, reinterpret_cast<sockaddr*>(&relay), len) != 0) {
      ::close(udp_);
      udp_ = -1;
    }
  }
  ~Socks5UdpClient() {
    for (const int fd : {udp_, control_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Socks5UdpClient(const Socks5UdpClient&) = delete;
  Socks5UdpClient& operator=(const Socks5UdpClient&) = delete;

  bool associated() const { return udp_ >= 0; }

  // One datagram: the header, then the payload.
  bool send(const std::vector<uint8_t>& header, std::span<const uint8_t> payload) const {
    std::vector<uint8_t> datagram = header;
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return ::send(udp_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
  }
  bool send(const std::vector<uint8_t>& header, std::string_view payload) const {
    return send(header, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }

  // The next datagram, header and payload, within `limit`.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds limit) const {
    pollfd ready{udp_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> datagram(65536);
    const ssize_t n = ::recv(udp_, datagram.data(), datagram.size(), 0);
    if (n < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(n));
    return datagram;
  }

 private:
  // Writes the request and reads an answer of `size` bytes.
  std::optional<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& request, std::size_t size) const {
    if (::send(control_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    std::vector<uint8_t> answer(size);
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::recv(control_, answer.data() + got, size - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return answer;
  }

  int control_ = -1;
  int udp_ = -1;
};

}  // namespace zelpor::test
