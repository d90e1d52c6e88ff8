// The SOCKS5 server handshake: method negotiation, the username/password
// sub-negotiation (RFC 1929), the request, and every reply the engine sends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/state.h"
#include "runtime/cancel.h"
#include "runtime/task.h"

namespace zelpor::socks5 {

inline constexpr uint8_t kSocksVersion = 0x05;
inline constexpr uint8_t kAuthVersion = 0x01;
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kNoAcceptableMethod = 0xFF;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdUdpAssociate = 0x03;
inline constexpr uint8_t kAtypIpv4 = 0x01;
inline constexpr uint8_t kAtypDomain = 0x03;
inline constexpr uint8_t kAtypIpv6 = 0x04;

enum class Rep : uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  NotAllowed = 0x02,
  ConnectionRefused = 0x05,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

// The 10-byte reply to every request: VER 5, REP, RSV 0, ATYP 1, 0.0.0.0:0.
using Socks5Reply = std::array<uint8_t, 10>;
constexpr Socks5Reply socks5_reply(Rep rep) {
  return {kSocksVersion, static_cast<uint8_t>(rep), 0, kAtypIpv4, 0, 0, 0, 0, 0, 0};
}

inline constexpr auto kHandshakeReadTimeout = std::chrono::seconds(5);

// Compares SHA-256 digests of the four strings; both comparisons are always
// evaluated in full, with no early exit.
bool socks5_credentials_match(std::span<const uint8_t> offered_user, std::string_view user,
                              std::span<const uint8_t> offered_password, std::string_view password);

// Host text of a CONNECT address: dotted quad, RFC 5952 IPv6, or the name
// with invalid UTF-8 replaced.
std::string socks5_host_text(uint8_t atyp, std::span<const uint8_t> address);
// "host:port", or "[host]:port" when the host holds ':' and has no '['.
std::string socks5_target_text(std::string_view host, uint16_t port);

// "[0, 1]" style list of the offered method codes.
std::string format_methods(std::span<const uint8_t> methods);

struct Socks5Request {
  uint8_t command = 0;
  uint8_t atyp = 0;
  std::string host;  // CONNECT only
  uint16_t port = 0;
  std::string target() const { return socks5_target_text(host, port); }
};

struct HandshakeResult {
  bool auth_required = false;  // and therefore authenticated
  Socks5Request request;
};

// Reads exactly buffer.size() bytes under one deadline, racing the token.
// False on end of stream, error, deadline or cancellation.
rt::Task<bool> socks5_timed_read(boost::asio::ip::tcp::socket& client, std::span<uint8_t> buffer,
                                 std::chrono::steady_clock::duration timeout,
                                 const rt::CancellationToken& shutdown);

// Writes all of the bytes; false when the client does not take them.
rt::Task<bool> socks5_write(boost::asio::ip::tcp::socket& client, std::span<const uint8_t> bytes);

// DST.ADDR and DST.PORT of a UDP ASSOCIATE request whose ATYP is known:
// the address the client says it will send from (none for an unspecified
// address or a host name) and the port. Nothing when the client went away;
// an unknown ATYP is answered with REP 0x08 first. No deadline of its own.
struct Socks5RequestedAddress {
  std::optional<boost::asio::ip::address> address;
  uint16_t port = 0;
};
rt::Task<std::optional<Socks5RequestedAddress>> read_socks5_address(boost::asio::ip::tcp::socket& client,
                                                                    uint8_t atyp);

// Greeting, optional sub-negotiation and the request header. For CONNECT
// the address and port are read too; for UDP ASSOCIATE they are left
// unread (the association reads them). Refusals are answered here: the
// result is none when the session must end (reply already written, or a
// failed read that ends it silently). Unknown commands get REP 0x07.
rt::Task<std::optional<HandshakeResult>> run_socks5_handshake(boost::asio::ip::tcp::socket& client,
                                                              const rt::CancellationToken& shutdown);

}  // namespace zelpor::socks5
