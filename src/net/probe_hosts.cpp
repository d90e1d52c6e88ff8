#include "net/probe_hosts.h"

#include "core/domain_key.h"
#include "core/text.h"
#include "net/target_address.h"

namespace zelpor::net {

bool is_probe_host(std::string_view host) noexcept {
  if (core::is_ip_literal(host)) return true;
  return !host.starts_with('-') && core::is_valid_host_name(host);
}

bool is_probe_authority(std::string_view authority) noexcept {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!is_ipv6_literal(host)) return false;
    if (rest.empty()) return true;
    if (!rest.starts_with(':')) return false;
    port = rest.substr(1);
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (host.empty() || port.empty()) return false;
    }
    if (!is_probe_host(host)) return false;
    if (colon == std::string_view::npos) return true;
  }
  // Decimal digits only: no sign, 1..65535.
  const std::optional<uint16_t> number = core::parse_port(port);
  return number && *number != 0;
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
    if (!rest.starts_with(':') || rest.size() < 2) return std::nullopt;
    host = text.substr(1, close - 1);
    port = rest.substr(1);
  } else {
    const size_t colon = text.find(':');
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
