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
