// The far ends of a relay under test, driven with blocking I/O: a loopback
// socket pair whose near end lives on the engine's runtime, and the test's
// own WebSocket frame coding for the relay host's side of a tunnel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "runtime/task.h"

namespace zelpor::test {

using PeerBytes = std::vector<uint8_t>;

// A connected pair of loopback sockets: the first on `near_executor` (the
// runtime's), the second on `io`, for the test's blocking I/O.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_socket_pair(
    boost::asio::io_context& io, const rt::Executor& near_executor) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket far(io);
  far.connect(acceptor.local_endpoint());
  tcp::socket accepted(io);
  acceptor.accept(accepted);
  tcp::socket near(near_executor);
  near.assign(tcp::v4(), accepted.release());
  return {std::move(near), std::move(far)};
}

// An unmasked binary frame as a relay host sends it.
inline PeerBytes server_frame(const PeerBytes& payload) {
  PeerBytes f{0x82};
  if (payload.size() < 126) {
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    f.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(payload.size() >> shift));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Reads one frame the engine sent; its opcode and unmasked payload.
inline std::pair<uint8_t, PeerBytes> read_client_frame(boost::asio::ip::tcp::socket& s) {
  namespace asio = boost::asio;
  std::array<uint8_t, 2> head{};
  asio::read(s, asio::buffer(head));
  std::size_t length = head[1] & 0x7f;
  if (length == 126) {
    std::array<uint8_t, 2> ext{};
    asio::read(s, asio::buffer(ext));
    length = std::size_t{ext[0]} << 8 | ext[1];
  } else if (length == 127) {
    std::array<uint8_t, 8> ext{};
    asio::read(s, asio::buffer(ext));
    length = 0;
    for (uint8_t b : ext) length = length << 8 | b;
  }
  std::array<uint8_t, 4> mask{};
  if (head[1] & 0x80) asio::read(s, asio::buffer(mask));
  PeerBytes payload(length);
  asio::read(s, asio::buffer(payload));
  for (std::size_t i = 0; i < length; ++i) payload[i] ^= mask[i % 4];
  return {static_cast<uint8_t>(head[0] & 0x0f), std::move(payload)};
}

// The next binary message the engine sent, skipping control frames (the
// heartbeat's pings).
inline PeerBytes read_binary_message(boost::asio::ip::tcp::socket& s) {
  for (;;) {
    auto [opcode, payload] = read_client_frame(s);
    if (opcode == 0x2) return std::move(payload);
  }
}

// `n` bytes of a pattern that differs with `seed`.
inline PeerBytes pattern(std::size_t n, uint8_t seed) {
  PeerBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

}  // namespace zelpor::test
