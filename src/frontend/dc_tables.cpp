/*
 * Maps addresses and host names to Telegram data centres, gives each DC's addresses, and tells
 * whether a destination is Telegram's. Lookups by address try single endpoints before ranges;
 * lookups by name try an address literal first and then search for DC words. is_telegram_target
 * reuses the address lookup but falls back on wider prefixes, so it can accept an address for
 * which no DC is known. The tables are constants, so calls share no changing state.
 */
#include "frontend/dc_tables.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/byte_order.h"
#include "core/text.h"
#include "net/target_address.h"

namespace zelpor::frontend {
namespace {

constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// base must have its host bits clear, because in_range masks the address but not the base;
// otherwise the range would match nothing.
struct Ipv4Range {
  uint32_t base;
  int prefix;
  int dc;
};

struct Ipv4Endpoint {
  uint32_t address;
  DcTarget dc;
};

// Telegram's published endpoints that differ from their range's default:
// media endpoints and the few addresses of another DC.
constexpr std::array<Ipv4Endpoint, 26> kEndpointExceptions{{
    // 91.108.56.0/24: DC 5 media
    {ipv4(91, 108, 56, 102), {5, true}},
    {ipv4(91, 108, 56, 128), {5, true}},
    {ipv4(91, 108, 56, 151), {5, true}},
    {ipv4(91, 108, 56, 165), {5, true}},
    {ipv4(91, 108, 56, 180), {5, true}},
    // 149.154.162.0/24
    {ipv4(149, 154, 162, 123), {2, true}},
    // 149.154.164.0/24, 149.154.165.0/24, 149.154.166.0/24
    {ipv4(149, 154, 164, 250), {4, true}},
    {ipv4(149, 154, 165, 111), {4, true}},
    {ipv4(149, 154, 166, 120), {4, true}},
    {ipv4(149, 154, 166, 121), {4, true}},
    // 149.154.167.0/24 (default DC 2)
    {ipv4(149, 154, 167, 151), {2, true}},
    {ipv4(149, 154, 167, 222), {2, true}},
    {ipv4(149, 154, 167, 223), {2, true}},
    {ipv4(149, 154, 167, 255), {2, true}},
    {ipv4(149, 154, 167, 35), {2, true}},
    {ipv4(149, 154, 167, 118), {4, true}},
    {ipv4(149, 154, 167, 119), {4, true}},
    {ipv4(149, 154, 167, 91), {4, false}},
    {ipv4(149, 154, 167, 92), {4, false}},
    {ipv4(149, 154, 167, 41), {4, false}},
    {ipv4(149, 154, 167, 93), {4, false}},
    // 149.154.175.0/24 (default DC 1)
    {ipv4(149, 154, 175, 52), {1, true}},
    {ipv4(149, 154, 175, 211), {1, true}},
    {ipv4(149, 154, 175, 102), {3, true}},
    {ipv4(149, 154, 175, 103), {3, true}},
    {ipv4(149, 154, 175, 100), {3, false}},
}};

// These ranges do not overlap, so their order does not affect the result.
constexpr std::array<Ipv4Range, 17> kIpv4Ranges{{
    {ipv4(91, 108, 4, 0), 22, 5},
    {ipv4(91, 108, 8, 0), 22, 2},
    {ipv4(91, 108, 12, 0), 22, 4},
    {ipv4(91, 108, 16, 0), 20, 2},
    {ipv4(91, 108, 56, 0), 22, 5},
    {ipv4(91, 105, 192, 0), 23, 203},
    {ipv4(95, 161, 64, 0), 20, 2},
    {ipv4(149, 154, 160, 0), 23, 4},
    {ipv4(149, 154, 162, 0), 24, 4},
    {ipv4(149, 154, 163, 0), 24, 4},
    {ipv4(149, 154, 164, 0), 24, 4},
    {ipv4(149, 154, 165, 0), 24, 4},
    {ipv4(149, 154, 166, 0), 24, 4},
    {ipv4(149, 154, 167, 0), 24, 2},
    {ipv4(149, 154, 168, 0), 22, 5},
    {ipv4(149, 154, 172, 0), 23, 5},
    {ipv4(149, 154, 174, 0), 24, 5},
}};
constexpr Ipv4Range kDc1Range{ipv4(149, 154, 175, 0), 24, 1};
constexpr Ipv4Range kDc2Anycast{ipv4(185, 76, 151, 0), 24, 2};

bool in_range(uint32_t address, const Ipv4Range& range) {
  uint32_t mask = range.prefix == 0 ? 0 : ~uint32_t{0} << (32 - range.prefix);
  return (address & mask) == range.base;
}

std::optional<DcTarget> dc_for_ipv4(uint32_t address) {
  for (const auto& e : kEndpointExceptions)
    if (e.address == address) return e.dc;
  for (const auto& r : kIpv4Ranges)
    if (in_range(address, r)) return DcTarget{r.dc, false};
  if (in_range(address, kDc1Range)) return DcTarget{1, false};
  if (in_range(address, kDc2Anycast)) return DcTarget{2, false};
  return std::nullopt;
}

uint16_t group(const boost::asio::ip::address_v6::bytes_type& b, int index) {
  // Each group is two bytes in network order, so group 3 is read from bytes 6 and 7.
  return core::load_be16(&b[index * 2]);
}

// Reads a DC number from the fourth group: 0xf003 gives 3. Anything outside 0xf001 to 0xf005 gives
// none, and the caller picks the default.
std::optional<int> numbered_dc(uint16_t fourth_group) {
  if (fourth_group >= 0xf001 && fourth_group <= 0xf005) return fourth_group - 0xf000;
  return std::nullopt;
}

std::optional<DcTarget> dc_for_ipv6(const boost::asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  const uint16_t g0 = group(b, 0), g1 = group(b, 1), g2 = group(b, 2), g3 = group(b, 3);
  // 2001:67c:4e8::/48
  if (g0 == 0x2001 && g1 == 0x067c && g2 == 0x04e8) return DcTarget{numbered_dc(g3).value_or(2), false};
  // 2001:b28:f23c::/46
  if (g0 == 0x2001 && g1 == 0x0b28 && (g2 & 0xfffc) == 0xf23c) {
    if (auto dc = numbered_dc(g3)) return DcTarget{*dc, false};
    // The mask lets g2 run from 0xf23c to 0xf23f; without a numbered fourth group, only the last
    // of these means DC 5.
    return DcTarget{g2 == 0xf23f ? 5 : 2, false};
  }
  // 2a0a:f280::/29
  if (g0 == 0x2a0a && (g1 & 0xfff8) == 0xf280) {
    // In this range the third group is asked first, so 2a0a:f280:3:: is DC 3 whatever its fourth
    // group holds.
    if (g2 >= 1 && g2 <= 5) return DcTarget{g2, false};
    // 203 is accepted in both spellings: 0xcb is its value, 0x203 shows its digits in the address
    // text.
    if (g2 == 0xcb || g2 == 0x203) return DcTarget{203, false};
    return DcTarget{numbered_dc(g3).value_or(2), false};
  }
  return std::nullopt;
}

// kws marks the words for which "-1" elsewhere in the name selects the media variant.
struct DcWord {
  std::string_view word;
  int dc;
  bool kws;
};
constexpr std::array<DcWord, 10> kDcWords{{
    {"pluto", 1, false},
    {"venus", 2, false},
    {"aurora", 3, false},
    {"vesta", 4, false},
    {"flora", 5, false},
    {"kws1", 1, true},
    {"kws2", 2, true},
    {"kws3", 3, true},
    {"kws4", 4, true},
    {"kws5", 5, true},
}};

// Kept in lower case, because is_telegram_target lowers the host before comparing.
constexpr std::array<std::string_view, 7> kTelegramDomains = {
    "t.me", "telegram.org", "telegram.me", "telegram.dog", "telegra.ph", "telesco.pe", "cdn-telegram.org",
};

struct Prefix {
  const char* base;
  int bits;
};
constexpr std::array<Prefix, 5> kTelegramIpv4 = {{
    {"91.108.0.0", 16},
    {"91.105.192.0", 23},
    {"149.154.160.0", 20},
    {"95.161.64.0", 20},
    {"185.76.151.0", 24},
}};
constexpr std::array<Prefix, 3> kTelegramIpv6 = {{
    {"2001:67c:4e8::", 48},
    {"2001:b28:f23c::", 46},
    {"2a0a:f280::", 29},
}};

template <size_t N>
bool prefix_match(const std::array<uint8_t, N>& address, const std::array<uint8_t, N>& base, int bits) {
  // Compares bit by bit from the top of byte 0, so 23 bits cover two bytes and the upper seven
  // bits of the third. bits must not exceed 8 * N, or the arrays are read past their end.
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((address[byte] >> bit) & 1) != ((base[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Expects an address already unmapped; an IPv4-mapped one would be compared with the IPv6 prefixes
// only. The bases are parsed by calls that throw on bad text, so each table entry must be a valid
// literal.
bool in_telegram_ranges(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    for (const auto& p : kTelegramIpv4)
      if (prefix_match(address.to_v4().to_bytes(), boost::asio::ip::make_address_v4(p.base).to_bytes(),
                       p.bits))
        return true;
    return false;
  }
  for (const auto& p : kTelegramIpv6)
    if (prefix_match(address.to_v6().to_bytes(), boost::asio::ip::make_address_v6(p.base).to_bytes(), p.bits))
      return true;
  return false;
}

}  // namespace

std::optional<DcTarget> telegram_dc_for_ip(const boost::asio::ip::address& address) {
  const auto plain = net::unmapped(address);
  if (plain.is_v4()) return dc_for_ipv4(plain.to_v4().to_uint());
  return dc_for_ipv6(plain.to_v6());
}

std::optional<DcTarget> telegram_dc_for_ip_literal(std::string_view host) {
  auto address = parse_address(strip_brackets(core::trim_ascii_space(host)));
  if (!address) return std::nullopt;
  return telegram_dc_for_ip(*address);
}

std::optional<DcTarget> telegram_dc_for_host(std::string_view host) {
  std::string_view name = strip_brackets(core::trim_ascii_space(host));
  if (auto address = parse_address(strip_brackets(core::trim_ascii_space(name)))) {
    if (auto dc = telegram_dc_for_ip(*address)) return dc;
  }
  const std::string lower = core::ascii_lower(name);
  for (const auto& w : kDcWords) {
    // The word may stand anywhere in the name, and the first table entry found wins. "kws2-1"
    // gives DC 2 media, while "venus-1" gives plain DC 2.
    if (lower.find(w.word) == std::string::npos) continue;
    return DcTarget{w.dc, w.kws && lower.find("-1") != std::string::npos};
  }
  return std::nullopt;
}

// Removes every leading '[' and trailing ']', paired or not. The result points into the caller's
// text and must not outlive it.
std::string_view strip_brackets(std::string_view host) noexcept {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

std::optional<boost::asio::ip::address> parse_address(std::string_view text) {
  if (!core::has_only_address_characters(text)) return std::nullopt;
  boost::system::error_code ec;
  // The error-code overload makes a name that passed the character check come back as nullopt
  // instead of throwing.
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool is_telegram_target(std::string_view host) {
  const std::string name = core::ascii_lower(strip_brackets(host));
  if (auto address = parse_address(name))
    return telegram_dc_for_ip(*address).has_value() || in_telegram_ranges(net::unmapped(*address));
  if (name.empty()) return false;
  for (std::string_view domain : kTelegramDomains) {
    if (name == domain) return true;
    // The dot before the suffix keeps "mytelegram.org" out while "web.telegram.org" passes. The
    // strictly greater size keeps the index from going below zero.
    if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

bool is_known_dc(int dc) noexcept { return (dc >= 1 && dc <= 5) || dc == 203; }

std::string_view telegram_dc_main_address(int dc) noexcept {
  switch (dc) {
    case 1:
      return "149.154.175.50";
    case 3:
      return "149.154.175.100";
    case 4:
      return "149.154.167.91";
    case 5:
      return "91.108.56.130";
    case 203:
      return "91.105.192.100";
    // Serves DC 2 as well as unknown numbers, so callers that must tell them apart need
    // is_known_dc first.
    default:
      return "149.154.167.51";
  }
}

std::string_view telegram_dc_media_address(int dc) noexcept {
  switch (dc) {
    case 1:
      return "149.154.175.52";
    case 2:
      return "149.154.167.151";
    case 3:
      return "149.154.175.102";
    case 4:
      return "149.154.164.250";
    case 5:
      return "91.108.56.180";
    default:
      return telegram_dc_main_address(dc == 203 ? 203 : 2);
  }
}

// Differs from telegram_dc_main_address only for DC 5, so a change to a shared address has to be
// made in both.
std::string_view worker_dc_address(int dc) noexcept {
  switch (dc) {
    case 1:
      return "149.154.175.50";
    case 3:
      return "149.154.175.100";
    case 4:
      return "149.154.167.91";
    case 5:
      return "149.154.171.5";
    case 203:
      return "91.105.192.100";
    default:
      return "149.154.167.51";
  }
}

}  // namespace zelpor::frontend
