// The engine-wide key of a Cloudflare proxy domain, which every place
// recognising, counting or comparing such domains shares (uplink dials and
// races, relays, node telemetry, the prober).
#pragma once

#include <string>
#include <string_view>

namespace zelpor::core {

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
