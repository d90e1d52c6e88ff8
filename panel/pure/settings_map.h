// How the window's values map to the text values of settings.ini, and the
// random default secret.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launch.h"

namespace zelpor::panel {

inline constexpr wchar_t SETTINGS_SECTION[] = L"proxy";
inline constexpr wchar_t KEY_MODE[] = L"mode";
inline constexpr wchar_t KEY_PORT[] = L"port";
inline constexpr wchar_t KEY_SECRET[] = L"secret";
inline constexpr wchar_t KEY_WORKER[] = L"worker";
inline constexpr wchar_t KEY_USER[] = L"user";
inline constexpr wchar_t KEY_PASS[] = L"pass";
inline constexpr wchar_t KEY_TLS[] = L"tls";

inline constexpr std::size_t SECRET_RANDOM_BYTES = 16;

// "socks5" exactly selects SOCKS5; any other text MTProto.
Protocol protocol_from_setting(std::wstring_view mode);
std::wstring_view protocol_setting(Protocol protocol);

// "1443" for MTProto, "10808" for SOCKS5.
std::wstring_view default_port(Protocol protocol);

// Only exactly "1" ticks the FakeTLS box.
bool tls_from_setting(std::wstring_view tls);
std::wstring_view tls_setting(bool ticked);

std::wstring_view hint_text(Protocol protocol);

// "dd" followed by the random bytes in lower-case hex, high digit first.
std::wstring secret_from_random(std::span<const std::uint8_t, SECRET_RANDOM_BYTES> bytes);

// The bytes handed to the data protection for a password: its UTF-8 form.
std::vector<std::uint8_t> password_bytes(std::wstring_view password);
// A password back from unprotected bytes.
std::wstring password_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace zelpor::panel
