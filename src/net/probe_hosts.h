// The host texts the probes accept, and the endpoint text of the endpoint
// probes. A probe host is an IP address literal or a plain host name
// (letters, digits, hyphens and dots, never beginning with a hyphen): a
// probe given anything else reports its failure without resolving or
// sending anything, so no text from a caller can become an option of the
// ping program, a header line or a query for a name no host can carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelpor::net {

// An IP literal (IPv4 dotted, IPv6 text form without brackets) or a plain
// host name, exactly as given (nothing trimmed).
bool is_probe_host(std::string_view host) noexcept;

// A probe host with an optional ":port" (1..65535), or a bracketed IPv6
// literal with an optional ":port": the host part of a probe URL.
bool is_probe_authority(std::string_view authority) noexcept;

struct HostPort {
  std::string host;
  uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "host:port" or "[host]:port", trimmed of white space; exactly one colon
// outside brackets; the port in decimal with an optional "+", 0..65535.
// The host is not checked (it may be empty or hold any text).
std::optional<HostPort> parse_host_port(std::string_view endpoint);

}  // namespace zelpor::net
