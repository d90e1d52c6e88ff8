/*
 * Turns address text into fixed byte arrays in network order through inet_pton, and IPv4 bytes
 * back into text. Both parsers share one template and differ only in address family and array
 * size.
 */
#include "awg/profile/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace zelpor::awg {
namespace {

// inet_pton needs a NUL-terminated text; longer texts are no literal.
template <class Address>
std::optional<Address> parse_with(int family, std::string_view text) {
  char buffer[64];
  // An embedded NUL would end the C string early and hide the characters after it. The size test
  // keeps one byte free for the terminator.
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  Address out{};
  if (inet_pton(family, buffer, out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  return parse_with<Ipv4Address>(AF_INET, text);
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  return parse_with<Ipv6Address>(AF_INET6, text);
}

std::string format_ipv4(const Ipv4Address& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

}  // namespace zelpor::awg
