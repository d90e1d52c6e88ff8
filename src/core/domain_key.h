// The engine-wide key of a Cloudflare proxy domain, and the small text
// helpers that every place recognising, counting or comparing such domains
// shares (uplink dials and races, relays, node telemetry, the prober).
#pragma once

#include <string>
#include <string_view>

namespace zelpor::core {

// Trims white space at both ends: ASCII white space and the Unicode space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) in UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

// Copy with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True when the text is an IPv4 dotted literal or an IPv6 text literal
// (no brackets, no port).
bool is_ip_literal(std::string_view text) noexcept;

// Letters, digits, hyphens and dots; labels of 1..63 bytes; at most 253.
bool is_valid_host_name(std::string_view host) noexcept;

// The text without its trailing dots.
std::string_view strip_trailing_dots(std::string_view text) noexcept;

// The key of any host, domain or URL text: schemes ("...://") dropped,
// cut at the first "/" and then at the first ":", a leading per-DC label
// "kws" + digits/"-" dropped with its dot, ASCII lower case. Empty when the
// text holds no domain (empty, or an IP literal).
std::string normalize_domain(std::string_view text);

}  // namespace zelpor::core
