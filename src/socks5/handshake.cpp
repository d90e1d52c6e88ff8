/*
 * Runs the server side of a SOCKS5 handshake on a connected socket, up to a parsed request.
 * run_socks5_handshake first calls negotiate_method, which picks a method and may run the username
 * and password exchange, then reads the request head and, for CONNECT, the target. The steps
 * consume one byte stream, so each must read exactly its own fields before the next starts. A
 * false or empty result ends the session, and any refusal has been written by then. The reply to
 * an accepted request is left to the caller.
 */
#include "socks5/handshake.h"

#include <openssl/evp.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/byte_order.h"
#include "core/log.h"
#include "core/text.h"
#include "net/target_address.h"
#include "runtime/time.h"

namespace zelpor::socks5 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Brings input of any length to 32 bytes, which lets socks5_credentials_match compare values of
// different lengths in one fixed loop.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

// Only a view: the text must outlive the returned span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads one length-prefixed field (1 length byte, then the bytes).
rt::Task<std::optional<std::vector<uint8_t>>> read_prefixed(tcp::socket& client,
                                                            const rt::CancellationToken& shutdown) {
  // A length of 0 yields an empty vector, which differs from nullopt for a failed read. The length
  // and the value each get the full timeout.
  uint8_t len = 0;
  const std::span<uint8_t> len_byte{&len, 1};
  if (!co_await socks5_timed_read(client, len_byte, kHandshakeReadTimeout, shutdown)) co_return std::nullopt;
  std::vector<uint8_t> value(len);
  if (len > 0 && !co_await socks5_timed_read(client, value, kHandshakeReadTimeout, shutdown))
    co_return std::nullopt;
  co_return value;
}

rt::Task<bool> reply(tcp::socket& client, Rep rep) {
  // The array lives in the coroutine frame, so it stays valid while the write is suspended.
  const auto bytes = socks5_reply(rep);
  co_return co_await socks5_write(client, bytes);
}

rt::Task<bool> reply2(tcp::socket& client, uint8_t a, uint8_t b) {
  const uint8_t bytes[2] = {a, b};
  co_return co_await socks5_write(client, bytes);
}

// RFC 1929 framing. Returns whether the session may go on to the request.
rt::Task<bool> run_user_pass_subnegotiation(tcp::socket& client, const rt::CancellationToken& shutdown,
                                            const core::Socks5Credentials* configured) {
  // The head holds the version and the username length. A null configured means open mode, where
  // the exchange is still read in full so that the request starts at the right byte.
  uint8_t head[2];
  if (!co_await socks5_timed_read(client, head, kHandshakeReadTimeout, shutdown)) co_return false;
  // The version is checked only when credentials are configured; open mode accepts any value here.
  if (configured && head[0] != kAuthVersion) {
    co_await reply2(client, kAuthVersion, 0xFF);
    co_return false;
  }
  std::vector<uint8_t> user(head[1]);
  if (!user.empty() && !co_await socks5_timed_read(client, user, kHandshakeReadTimeout, shutdown))
    co_return false;
  auto password = co_await read_prefixed(client, shutdown);
  if (!password) co_return false;
  if (!configured) co_return co_await reply2(client, kAuthVersion, 0x00);  // open: anything goes

  if (socks5_credentials_match(user, configured->username, *password, configured->password))
    co_return co_await reply2(client, kAuthVersion, 0x00);
  // Only the lengths of the passwords are logged. The offered username is client-chosen bytes, so
  // it is decoded and escaped before it enters the log line.
  core::log_warn(
      "SOCKS5 auth rejected: credentials mismatch (expected user='{}' len={}, got user='{}' "
      "len={}; expected pass len={}, got pass len={})",
      core::escape_log_text(configured->username), configured->username.size(),
      core::escape_log_text(core::decode_utf8_lossy(text_of(user))), user.size(), configured->password.size(),
      password->size());
  co_await reply2(client, kAuthVersion, 0xFF);
  co_return false;
}

// Greeting and methods; on success whether authentication was required.
rt::Task<std::optional<bool>> negotiate_method(tcp::socket& client, const rt::CancellationToken& shutdown) {
  // The greeting is the version and a method count, then that many method bytes: 05 02 00 02
  // offers methods 0 and 2.
  uint8_t greeting[2];
  if (!co_await socks5_timed_read(client, greeting, kHandshakeReadTimeout, shutdown)) co_return std::nullopt;
  // A wrong version or an empty method list ends the session without an answer.
  if (greeting[0] != kSocksVersion || greeting[1] == 0) co_return std::nullopt;
  std::vector<uint8_t> methods(greeting[1]);
  if (!co_await socks5_timed_read(client, methods, kHandshakeReadTimeout, shutdown)) co_return std::nullopt;

  // A local object keeps the credentials the same for the whole negotiation, and the pointer
  // passed below stays valid across suspensions.
  const core::Socks5Credentials configured = core::socks5_credentials().get();
  const bool auth_required = configured.enabled();
  auto offers = [&](uint8_t m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };

  // With credentials configured, a client offering only the no-authentication method is refused;
  // there is no fallback to the open branches below.
  if (auth_required) {
    if (!offers(kMethodUserPass)) {
      core::log_warn("SOCKS5 client did not offer Username/Password auth (methods: {})",
                     format_methods(methods));
      co_await reply2(client, kSocksVersion, kNoAcceptableMethod);
      co_return std::nullopt;
    }
    if (!co_await reply2(client, kSocksVersion, kMethodUserPass)) co_return std::nullopt;
    if (!co_await run_user_pass_subnegotiation(client, shutdown, &configured)) co_return std::nullopt;
    co_return true;
  }
  if (offers(kMethodNoAuth)) {
    if (!co_await reply2(client, kSocksVersion, kMethodNoAuth)) co_return std::nullopt;
    co_return false;
  }
  // Serves clients that offer only username and password although none is required. The null
  // pointer accepts whatever they send, and the result stays false because authentication was not
  // demanded.
  if (offers(kMethodUserPass)) {
    if (!co_await reply2(client, kSocksVersion, kMethodUserPass)) co_return std::nullopt;
    if (!co_await run_user_pass_subnegotiation(client, shutdown, nullptr)) co_return std::nullopt;
    co_return false;
  }
  co_await reply2(client, kSocksVersion, kNoAcceptableMethod);
  co_return std::nullopt;
}

// DST.ADDR and DST.PORT of a CONNECT; none ends the session (REP 0x08 for
// an unknown address type is written here).
rt::Task<bool> read_connect_address(tcp::socket& client, const rt::CancellationToken& shutdown,
                                    Socks5Request& request) {
  // The address type fixes how many bytes to read: 4, 16, or the length byte in front of a domain
  // name.
  std::vector<uint8_t> address;
  switch (request.atyp) {
    case kAtypIpv4:
      address.resize(4);
      break;
    case kAtypIpv6:
      address.resize(16);
      break;
    case kAtypDomain: {
      auto name = co_await read_prefixed(client, shutdown);
      if (!name) co_return false;
      address = std::move(*name);
      break;
    }
    default:
      co_await reply(client, Rep::AddressTypeNotSupported);
      co_return false;
  }
  // A domain name was already consumed by read_prefixed, so reading again here would swallow the
  // port.
  if (request.atyp != kAtypDomain &&
      !co_await socks5_timed_read(client, address, kHandshakeReadTimeout, shutdown))
    co_return false;
  uint8_t port[2];
  if (!co_await socks5_timed_read(client, port, kHandshakeReadTimeout, shutdown)) co_return false;
  request.host = socks5_host_text(request.atyp, address);
  // The port arrives high byte first: 01 BB is 443.
  request.port = core::load_be16(port);
  co_return true;
}

}  // namespace

bool socks5_credentials_match(std::span<const uint8_t> offered_user, std::string_view user,
                              std::span<const uint8_t> offered_password, std::string_view password) {
  const auto a = sha256(offered_user), b = sha256(bytes_of(user));
  const auto c = sha256(offered_password), d = sha256(bytes_of(password));
  // Differences are gathered over all 32 bytes of both digests with no early exit, so the loop's
  // duration does not show which field or byte was wrong.
  uint8_t user_diff = 0, password_diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    user_diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    password_diff |= static_cast<uint8_t>(c[i] ^ d[i]);
  }
  return (user_diff | password_diff) == 0;
}

// Text for a domain name, and for an address whose size does not fit its type, comes from the
// lossy UTF-8 decoding at the end.
std::string socks5_host_text(uint8_t atyp, std::span<const uint8_t> address) {
  if (atyp == kAtypIpv4 && address.size() == 4) {
    return asio::ip::address_v4({address[0], address[1], address[2], address[3]}).to_string();
  }
  if (atyp == kAtypIpv6 && address.size() == 16) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.begin(), address.end(), bytes.begin());
    return asio::ip::address_v6(bytes).to_string();
  }
  return core::decode_utf8_lossy(text_of(address));
}

// An IPv6 host needs brackets to keep its colons apart from the port: "::1" and 443 give
// "[::1]:443". A host that already starts with a bracket is left alone.
std::string socks5_target_text(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string format_methods(std::span<const uint8_t> methods) {
  std::string out = "[";
  for (size_t i = 0; i < methods.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(methods[i]);
  }
  return out + "]";
}

rt::Task<bool> socks5_timed_read(tcp::socket& client, std::span<uint8_t> buffer,
                                 std::chrono::steady_clock::duration timeout,
                                 const rt::CancellationToken& shutdown) {
  // An empty buffer succeeds at once, without looking at the socket, the timeout or the shutdown
  // token.
  if (buffer.empty()) co_return true;
  // The lambda is a named local because its coroutine uses the captures after suspending; a
  // temporary closure could be gone by then.
  auto read = [&]() -> rt::Task<bool> {
    auto [ec, n] = co_await asio::async_read(client, asio::buffer(buffer.data(), buffer.size()),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec && n == buffer.size();
  };
  auto outcome = co_await rt::timeout(timeout, rt::run_until_cancelled(shutdown, read()));
  // Three layers must all hold: the timeout did not expire, shutdown did not cancel the read, and
  // the read filled the buffer.
  co_return outcome.ok() && outcome.value().has_value() && *outcome.value();
}

rt::Task<bool> socks5_write(tcp::socket& client, std::span<const uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return !ec && n == bytes.size();
}

// Reads the address and port that follow an already known type. These reads take no timeout or
// shutdown token, so they wait until the bytes arrive or the socket fails or closes.
rt::Task<std::optional<Socks5RequestedAddress>> read_socks5_address(tcp::socket& client, uint8_t atyp) {
  auto read_exactly = [&client](std::span<uint8_t> into) -> rt::Task<bool> {
    auto [ec, n] = co_await asio::async_read(client, asio::buffer(into.data(), into.size()),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec && n == into.size();
  };
  // A one-byte length is at most 255, so every address type fits.
  std::array<uint8_t, 255> address{};
  size_t len = 0;
  switch (atyp) {
    case kAtypIpv4:
      len = 4;
      break;
    case kAtypIpv6:
      len = 16;
      break;
    case kAtypDomain: {
      uint8_t name_len = 0;
      const std::span<uint8_t> name_len_byte{&name_len, 1};
      if (!co_await read_exactly(name_len_byte)) co_return std::nullopt;
      len = name_len;
      break;
    }
    default:
      co_await reply(client, Rep::AddressTypeNotSupported);
      co_return std::nullopt;
  }
  uint8_t port[2];
  const std::span<uint8_t> address_bytes{address.data(), len};
  const bool address_read = co_await read_exactly(address_bytes);
  if (!address_read) co_return std::nullopt;
  const bool port_read = co_await read_exactly(port);
  if (!port_read) co_return std::nullopt;
  Socks5RequestedAddress out;
  out.port = core::load_be16(port);
  const std::string host = socks5_host_text(atyp, {address.data(), len});
  if (auto literal = net::parse_ip_literal(host); literal && !literal->is_unspecified())
    out.address = *literal;
  co_return out;
}

rt::Task<std::optional<HandshakeResult>> run_socks5_handshake(tcp::socket& client,
                                                              const rt::CancellationToken& shutdown) {
  auto auth_required = co_await negotiate_method(client, shutdown);
  // This tests whether a value is present, not the flag itself: a contained false means the client
  // got through without required authentication.
  if (!auth_required) co_return std::nullopt;

  // The head is version, command, a reserved byte that is not checked, and address type.
  uint8_t head[4];
  if (!co_await socks5_timed_read(client, head, kHandshakeReadTimeout, shutdown)) co_return std::nullopt;
  if (head[0] != kSocksVersion) co_return std::nullopt;
  HandshakeResult result;
  result.auth_required = *auth_required;
  result.request.command = head[1];
  result.request.atyp = head[3];
  if (head[1] == kCmdConnect) {
    if (!co_await read_connect_address(client, shutdown, result.request)) co_return std::nullopt;
    co_return result;
  }
  // The address and port of a UDP ASSOCIATE are still unread on the socket at this point; the
  // result carries only the command and the address type.
  if (head[1] == kCmdUdpAssociate) co_return result;
  co_await reply(client, Rep::CommandNotSupported);
  co_return std::nullopt;
}

}  // namespace zelpor::socks5
