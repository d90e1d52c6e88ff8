// Telegram's data-centre tables, as both front ends read them: which DC a
// host name or an address of Telegram's published ranges belongs to, the
// addresses of each DC, and which destinations are Telegram's at all.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "frontend/dc_target.h"

namespace zelpor::frontend {

// By the address tables (an IPv4-mapped address by its IPv4 address); none
// outside Telegram's ranges.
std::optional<DcTarget> telegram_dc_for_ip(const boost::asio::ip::address& address);
// Trims, drops surrounding brackets, parses an address literal and maps it.
std::optional<DcTarget> telegram_dc_for_ip_literal(std::string_view host);
// An address literal by the tables, else the DC words of the name.
std::optional<DcTarget> telegram_dc_for_host(std::string_view host);

// True for the DC numbers the tables name: 1..5 and 203.
bool is_known_dc(int dc) noexcept;

// Telegram's published production DC addresses: one per DC 1..5 and 203
// (every other DC number answers with DC 2's), and the media endpoints of
// DC 1..5 (DC 203 shares its main address; other numbers get DC 2's main).
std::string_view telegram_dc_main_address(int dc) noexcept;
std::string_view telegram_dc_media_address(int dc) noexcept;

// The address the Worker is asked to reach for a (remapped) DC on the
// MTProto front end's Worker route; any DC without one of its own uses
// DC 2's.
std::string_view worker_dc_address(int dc) noexcept;

// Telegram's own domains (or a subdomain of one), or an address inside its
// ranges.
bool is_telegram_target(std::string_view host);

// A host text without the square brackets around it.
std::string_view strip_brackets(std::string_view host) noexcept;
// The address an IP literal names (dotted IPv4 or IPv6 text, nothing else:
// no zone, no NUL, no byte outside the literal's characters), or nullopt
// for a name.
std::optional<boost::asio::ip::address> parse_address(std::string_view text);

}  // namespace zelpor::frontend
