/*
 * Splits target texts into a host and a port and turns IP literals into address values. A leading
 * bracket, or else the number of colons, decides how a target is split. The IPv6 check, built on
 * parse_ip_literal, is consulted only when an unbracketed target has two or more colons; other
 * hosts are passed on unchecked. Bad targets come back as ResolveError values rather than
 * exceptions.
 */
#include "net/target_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.h"

namespace zelpor::net {

std::string ResolveError::display() const {
  switch (kind) {
    case Kind::InvalidTarget:
      return fmt::format("invalid target address: {}", message);
    case Kind::LookupTimedOut:
      return fmt::format("host lookup timed out: {}", message);
    case Kind::ResolutionFailed:
      return fmt::format("host resolution failed: {}", message);
    case Kind::NoAddresses:
      return fmt::format("no IP addresses resolved for host: {}", message);
  }
  return message;
}

std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text) noexcept {
  // inet_pton takes only dotted-decimal IPv4 and plain IPv6 (no zone).
  std::array<char, 64> buf{};
  // The size limit keeps at least one zero byte after the text, which inet_pton needs as its
  // terminator: 63 characters fit, 64 are refused.
  if (!core::has_only_address_characters(text) || text.size() >= buf.size()) return std::nullopt;
  std::copy(text.begin(), text.end(), buf.begin());
  std::array<unsigned char, 16> raw{};
  if (::inet_pton(AF_INET, buf.data(), raw.data()) == 1) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(raw.begin(), 4, b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (::inet_pton(AF_INET6, buf.data(), raw.data()) == 1) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(raw.begin(), 16, b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

bool is_ipv6_literal(std::string_view text) noexcept {
  auto a = parse_ip_literal(text);
  return a && a->is_v6();
}

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) noexcept {
  // to_v6() throws for an IPv4 address and the conversion below throws for an unmapped one. Both
  // tests must come first, since a throw out of a noexcept function ends the program.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

rt::Result<TargetAddress, ResolveError> parse_target_address(std::string_view target) {
  const std::string_view t = core::trim_white_space(target);
  auto fail = [](std::string message) { return rt::err(ResolveError::invalid_target(std::move(message))); };
  if (t.empty()) return fail("empty target address");

  if (t.front() == '[') {
    const size_t close = t.find(']');
    if (close == std::string_view::npos)
      return fail(fmt::format("unmatched bracket in target address: {}", t));
    // For "[::1]:8443", close is 4, so the host is the three characters "::1" and rest is ":8443".
    TargetAddress out{std::string(t.substr(1, close - 1)), kDefaultTargetPort};
    const std::string_view rest = t.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return out;
    auto port = core::parse_port(rest.substr(1), core::PlusSign::Allowed);
    if (!port) return fail(fmt::format("invalid port in {}", t));
    out.port = *port;
    return out;
  }

  const size_t colons = static_cast<size_t>(std::count(t.begin(), t.end(), ':'));
  if (colons == 0) return TargetAddress{std::string(t), kDefaultTargetPort};
  if (colons == 1) {
    const size_t colon = t.find(':');
    auto port = core::parse_port(t.substr(colon + 1), core::PlusSign::Allowed);
    if (!port) return fail(fmt::format("invalid port in {}", t));
    return TargetAddress{std::string(t.substr(0, colon)), *port};
  }
  // The whole text is tried as an address before any split. "2001:db8::1:8443" is a valid literal,
  // so all of it is the host and the port is 443. "2001:db8::1:50000" is not, as a group has at
  // most four digits, so the code below splits it into 2001:db8::1 and port 50000.
  if (is_ipv6_literal(t)) return TargetAddress{std::string(t), kDefaultTargetPort};
  const size_t last = t.rfind(':');
  auto port = core::parse_port(t.substr(last + 1), core::PlusSign::Allowed);
  if (!port) return fail(fmt::format("invalid IPv6 address: {}", t));
  const std::string_view host = t.substr(0, last);
  if (!is_ipv6_literal(host)) return fail(fmt::format("ambiguous IPv6 address (brackets required): {}", t));
  return TargetAddress{std::string(host), *port};
}

}  // namespace zelpor::net
