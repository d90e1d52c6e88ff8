#include "socks5/telegram.h"

#include <array>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include "core/text.h"
#include "mtproto/crypto.h"
#include "ws/random.h"
#include "ws/relay_hosts.h"

namespace zelpor::socks5 {
namespace {

namespace ip = boost::asio::ip;

constexpr std::array<std::string_view, 7> kTelegramDomains = {
    "t.me", "telegram.org", "telegram.me", "telegram.dog", "telegra.ph", "telesco.pe",
    "cdn-telegram.org",
};

struct Prefix {
  const char* base;
  int bits;
};
constexpr std::array<Prefix, 5> kTelegramIpv4 = {{
    {"91.108.0.0", 16}, {"91.105.192.0", 23}, {"149.154.160.0", 20}, {"95.161.64.0", 20},
    {"185.76.151.0", 24},
}};
constexpr std::array<Prefix, 3> kTelegramIpv6 = {{
    {"2001:67c:4e8::", 48}, {"2001:b28:f23c::", 46}, {"2a0a:f280::", 29},
}};

template <size_t N>
bool prefix_match(const std::array<uint8_t, N>& address, const std::array<uint8_t, N>& base,
                  int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((address[byte] >> bit) & 1) != ((base[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool in_telegram_ranges(const ip::address& address) {
  if (address.is_v4()) {
    for (const auto& p : kTelegramIpv4)
      if (prefix_match(address.to_v4().to_bytes(), ip::make_address_v4(p.base).to_bytes(), p.bits))
        return true;
    return false;
  }
  for (const auto& p : kTelegramIpv6)
    if (prefix_match(address.to_v6().to_bytes(), ip::make_address_v6(p.base).to_bytes(), p.bits))
      return true;
  return false;
}

std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return s;
}

std::optional<ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

bool is_telegram_target(std::string_view host) {
  const std::string name = core::ascii_lower(strip_brackets(host));
  if (auto address = parse_ip(name))
    return ws::telegram_dc_for_ip(*address).has_value() || in_telegram_ranges(*address);
  if (name.empty()) return false;
  for (std::string_view domain : kTelegramDomains) {
    if (name == domain) return true;
    if (name.size() > domain.size() && name.ends_with(domain) &&
        name[name.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

DcAddress socks5_dc_address(std::string_view host, uint16_t port, bool use_given_dc, int dc,
                            bool is_media) {
  const std::string_view stripped = strip_brackets(host);
  const auto classified = ws::telegram_dc_for_host(stripped);
  const int chosen = use_given_dc ? dc : (classified ? classified->dc : 0);
  const bool known = use_given_dc || classified.has_value();
  const bool host_media = classified && classified->media;
  if (is_media || host_media) {
    if (host_media && parse_ip(stripped)) return {std::string(stripped), port};
    if (!known) return {std::string(host), port};
    return {std::string(ws::telegram_dc_media_address(chosen)), port};
  }
  if (!known) return {std::string(host), port};
  return {std::string(ws::telegram_dc_main_address(chosen)), port};
}

DcChoice choose_socks5_dc(std::string_view host, std::span<const uint8_t> init) {
  DcChoice choice;
  const auto from_host = ws::telegram_dc_for_host(host);
  const auto header = mtproto::decode_obfuscated2_header(init);
  if (header) {
    choice.header_present = true;
    choice.transport = static_cast<uint32_t>(header->transport);
  }
  if (from_host) {
    choice.dc = from_host->dc;
    choice.is_media = from_host->media || (header && header->is_media);
  } else if (header) {
    choice.dc = header->dc_id;
    choice.is_media = header->is_media;
  }
  if (choice.dc == 4) choice.is_media = true;
  return choice;
}

std::string worker_request_path(std::string_view dst, int dc, bool is_media, uint16_t port,
                                uint64_t sid) {
  std::string path =
      fmt::format("/apiws?dst={}&dc={}&media={}&sid={:016x}", dst, dc, is_media ? "1" : "0", sid);
  if (port != 443) path += fmt::format("&port={}", port);
  return path;
}

uint64_t new_session_id() noexcept { return ws::thread_random_u64(); }

}  // namespace zelpor::socks5
