// The host texts the probes accept, and the endpoint text of the endpoint
// probes. A probe host is an IP address literal (IPv4 in dotted-decimal
// form, IPv6 in its text form) or a plain host name: letters, digits,
// hyphens and dots, never beginning with a hyphen, with at most the one
// trailing dot of a fully qualified name, and never a text that the
// system's resolver reads as an IPv4 address in one of its other forms
// ("127.1", "0x7f.1", "017.0.0.1", "2130706433"). A probe given anything
// else reports its failure without resolving or sending anything, so no
// text from a caller can become an option of the ping program, a header
// line, a query for a name no host can carry or an address it does not
// show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelpor::net {

// What a probe resolves, connects to or pings for a host text taken
// exactly as given (nothing trimmed): an IP literal as it is, a plain host
// name without its trailing dot; nullopt for any other text.
std::optional<std::string_view> probe_host_name(std::string_view host) noexcept;

bool is_probe_host(std::string_view host) noexcept;

// The host part of a probe URL, as the request names it: a probe host with
// an optional ":port" (1..65535), or a bracketed IPv6 literal with an
// optional ":port"; a host name loses its trailing dot. nullopt for any
// other text.
std::optional<std::string> probe_url_authority(std::string_view authority);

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
