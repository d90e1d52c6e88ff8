/*
 * Checks and splits the host texts handed to the probes, without resolving anything.
 * probe_host_name is the central rule, and the URL form applies it to hosts without brackets, then
 * adds the port checks. parse_host_port stands apart: it only splits an endpoint, so its caller
 * has to check the host before using it. The views returned point into the caller's text and must
 * not outlive it.
 */
#include "net/probe_hosts.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/domain_key.h"
#include "core/text.h"
#include "net/target_address.h"

namespace zelpor::net {

namespace {

// inet_aton's forms, which the system's resolver accepts as addresses:
// one to four parts, each decimal, octal ("017") or hexadecimal ("0x7f").
bool reads_as_ipv4_address(std::string_view name) noexcept {
  // The zero fill supplies the terminating NUL that inet_aton needs and a string_view does not
  // promise. A name of at most 255 characters leaves room for it; a longer one is not tested and
  // counts as no address.
  std::array<char, 256> text{};
  if (name.size() >= text.size()) return false;
  std::memcpy(text.data(), name.data(), name.size());
  in_addr address{};
  return ::inet_aton(text.data(), &address) != 0;
}

}  // namespace

std::optional<std::string_view> probe_host_name(std::string_view host) noexcept {
  if (core::is_ip_literal(host)) return host;
  const std::string_view name = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  // The tests see the name without its dot, so "127.1." is refused just as "127.1" is, which
  // inet_aton reads as 127.0.0.1.
  if (name.starts_with('-') || !core::is_valid_host_name(name) || reads_as_ipv4_address(name))
    return std::nullopt;
  return name;
}

bool is_probe_host(std::string_view host) noexcept { return probe_host_name(host).has_value(); }

std::optional<std::string> probe_url_authority(std::string_view authority) {
  std::string_view host;
  std::string_view port;
  std::string named;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!is_ipv6_literal(host)) return std::nullopt;
    if (rest.empty()) return std::string(authority);
    if (!rest.starts_with(':')) return std::nullopt;
    port = rest.substr(1);
    named = authority.substr(0, close + 1);
  } else {
    // The first colon ends the host, so an IPv6 literal without brackets is never taken whole.
    // With no colon the count is npos and substr yields the full text.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    const std::optional<std::string_view> name = probe_host_name(host);
    if (!name) return std::nullopt;
    // Rebuilding from the checked name turns "example.com.:443" into "example.com:443".
    named = *name;
    if (colon == std::string_view::npos) return named;
    port = authority.substr(colon + 1);
  }
  // Decimal digits only: no sign, 1..65535.
  const std::optional<uint16_t> number = core::parse_port(port);
  if (!number || *number == 0) return std::nullopt;
  // The parsed number serves only the range check; the port is appended as it was written.
  return named.append(":").append(port);
}

std::optional<HostPort> parse_host_port(std::string_view endpoint) {
  const std::string_view text = core::trim_white_space(endpoint);
  if (text.empty()) return std::nullopt;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    // The size test refuses "[::1]:", whose port is empty.
    if (!rest.starts_with(':') || rest.size() < 2) return std::nullopt;
    host = text.substr(1, close - 1);
    port = rest.substr(1);
  } else {
    const size_t colon = text.find(':');
    // A second colon is refused because a text such as "::1:53" does not show where the host ends.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const std::optional<uint16_t> number = core::parse_port(port, core::PlusSign::Allowed);
  if (!number) return std::nullopt;
  return HostPort{std::string(host), *number};
}

}  // namespace zelpor::net
