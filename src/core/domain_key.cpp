/*
 * Reduces a URL or host text to a bare lower-case domain, and tests text for being an IP literal
 * or a well-formed host name. normalize_domain returns an empty string for an IPv4 address or when
 * nothing is left. It does not run is_valid_host_name on its result, so a caller that needs a
 * well-formed name has to ask for that separately.
 */
#include "core/domain_key.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/text.h"

namespace zelpor::core {

namespace {

constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool is_kws_label_char(char c) noexcept { return (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool is_ip_literal(std::string_view text) noexcept {
  // inet_pton reads up to a NUL: a literal followed by a NUL and anything
  // else would pass as the literal.
  if (text.size() > 63 || !has_only_address_characters(text)) return false;
  // One byte more than the longest accepted text, so the zero fill always leaves the terminator
  // inet_pton needs.
  std::array<char, 64> buffer{};
  std::memcpy(buffer.data(), text.data(), text.size());
  unsigned char scratch[16];
  return inet_pton(AF_INET, buffer.data(), scratch) == 1 || inet_pton(AF_INET6, buffer.data(), scratch) == 1;
}

bool is_valid_host_name(std::string_view host) noexcept {
  if (host.empty() || host.size() > kMaxHostNameLength) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed || ++label > kMaxLabelLength) return false;
  }
  // An empty last label fails, so "example.com." is rejected until strip_trailing_dots has removed
  // the dot.
  return label != 0;
}

std::string_view strip_trailing_dots(std::string_view text) noexcept {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

std::string normalize_domain(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  for (size_t scheme = rest.find("://"); scheme != std::string_view::npos; scheme = rest.find("://")) {
    rest = trim_white_space(rest.substr(scheme + 3));
  }
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  if (is_ip_literal(rest)) return {};

  if (rest.size() >= 3 && rest.substr(0, 3) == "kws") {
    const size_t dot = rest.find('.');
    // At least one character must follow "kws": "kws2-1.example.com" gives "example.com", while
    // "kws.example.com" is kept whole.
    if (dot != std::string_view::npos && dot > 3) {
      const std::string_view label = rest.substr(3, dot - 3);
      bool per_dc_label = true;
      for (char c : label) per_dc_label = per_dc_label && is_kws_label_char(c);
      if (per_dc_label) {
        const std::string_view domain = rest.substr(dot + 1);
        if (is_ip_literal(domain)) return {};
        return ascii_lower(domain);
      }
    }
  }
  return ascii_lower(rest);
}

}  // namespace zelpor::core
