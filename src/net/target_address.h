// Target texts ("host", "host:port", "[v6]:port") and the error type shared
// by the parser, the system resolver and the callers that need an address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "runtime/result.h"

namespace zelpor::net {

struct ResolveError {
  enum class Kind : uint8_t {
    InvalidTarget,     // "invalid target address: {}"
    LookupTimedOut,    // "host lookup timed out: {}"
    ResolutionFailed,  // "host resolution failed: {}"
    NoAddresses,       // "no IP addresses resolved for host: {}"
  };
  Kind kind;
  std::string message;

  static ResolveError invalid_target(std::string m) { return {Kind::InvalidTarget, std::move(m)}; }
  static ResolveError resolution_failed(std::string m) { return {Kind::ResolutionFailed, std::move(m)}; }
  static ResolveError no_addresses(std::string host) { return {Kind::NoAddresses, std::move(host)}; }

  // The display text: the kind's fixed prefix followed by the message.
  std::string display() const;
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

struct TargetAddress {
  std::string host;  // as written, without brackets; not validated
  uint16_t port = 443;
  friend bool operator==(const TargetAddress&, const TargetAddress&) = default;
};

inline constexpr uint16_t kDefaultTargetPort = 443;

// Splits a target text into host and port (443 when none is given).
rt::Result<TargetAddress, ResolveError> parse_target_address(std::string_view target);

// Strict IP literal readers: dotted-decimal IPv4, standard IPv6 text form
// without a zone index.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text) noexcept;
bool is_ipv6_literal(std::string_view text) noexcept;

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
// carries; any other address as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address) noexcept;

}  // namespace zelpor::net
