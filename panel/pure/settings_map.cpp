/*
 * Converts the window's values to the texts kept in the settings and back, and supplies the
 * defaults. The functions come in pairs that must agree on their texts, or a saved choice would
 * not be read back.
 */
#include "settings_map.h"

#include "text.h"
#include "texts.h"

namespace zelpor::panel {

Protocol protocol_from_setting(std::wstring_view mode) {
  return mode == L"socks5" ? Protocol::Socks5 : Protocol::MTProto;
}

std::wstring_view protocol_setting(Protocol protocol) {
  return protocol == Protocol::Socks5 ? L"socks5" : L"mtproto";
}

std::wstring_view default_port(Protocol protocol) {
  return protocol == Protocol::Socks5 ? L"10808" : L"1443";
}

bool tls_from_setting(std::wstring_view tls) { return tls == L"1"; }

std::wstring_view tls_setting(bool ticked) { return ticked ? L"1" : L"0"; }

std::wstring_view hint_text(Protocol protocol) {
  return protocol == Protocol::Socks5 ? texts::HINT_SOCKS5 : texts::HINT_MTPROTO;
}

// Sixteen bytes give 32 digits, a form normalize_secret returns unchanged. Byte 0x0A becomes "0a",
// its leading zero kept.
std::wstring secret_from_random(std::span<const std::uint8_t, SECRET_RANDOM_BYTES> bytes) {
  constexpr wchar_t HEX[] = L"0123456789abcdef";
  std::wstring secret = L"dd";
  for (std::uint8_t b : bytes) {
    secret.push_back(HEX[b >> 4]);
    secret.push_back(HEX[b & 0x0F]);
  }
  return secret;
}

std::vector<std::uint8_t> password_bytes(std::wstring_view password) {
  const std::string utf8 = to_utf8(password);
  return {utf8.begin(), utf8.end()};
}

std::wstring password_from_bytes(std::span<const std::uint8_t> bytes) {
  // The length is passed along because the bytes carry no closing zero.
  return from_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zelpor::panel
