// Telegram data-centre classification of destinations: from a Telegram host
// name or from an address inside Telegram's published address ranges.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace zelpor::ws {

struct DcClass {
  int dc = 0;
  bool media = false;
  friend bool operator==(const DcClass&, const DcClass&) = default;
};

// By the address tables; none outside Telegram's ranges.
std::optional<DcClass> telegram_dc_for_ip(const boost::asio::ip::address& address);
// Trims, drops surrounding brackets, parses an address literal and maps it.
std::optional<DcClass> telegram_dc_for_ip_literal(std::string_view host);
// An address literal by the tables, else the DC words of the name.
std::optional<DcClass> telegram_dc_for_host(std::string_view host);

}  // namespace zelpor::ws

namespace zelpor::ws {

// Telegram's published production DC addresses: one per DC 1..5 and 203
// (every other DC number answers with DC 2's), and the media endpoints of
// DC 1..5 (DC 203 shares its main address; other numbers get DC 2's main).
std::string_view telegram_dc_main_address(int dc) noexcept;
std::string_view telegram_dc_media_address(int dc) noexcept;

}  // namespace zelpor::ws
