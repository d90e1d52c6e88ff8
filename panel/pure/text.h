// Text helpers shared by the panel's window code and its native tests:
// blank trimming, the leading-number read of the port field, UTF-8 and
// Base64 conversions. Nothing here touches Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelpor::panel {

// The text without leading and trailing blanks, tabs, CRs and LFs.
std::wstring trim_copy(std::wstring_view text);

// What a base-10 wide-string-to-long conversion reads from the start of the
// text: leading white space, an optional sign and the digits that follow;
// no digits read as 0. Saturates at the 32-bit range like the Windows `long`.
std::int64_t leading_number(std::wstring_view text);

// UTF-16 (Windows) or UTF-32 (elsewhere) wide text to UTF-8 and back.
// Unpaired surrogates and invalid UTF-8 become U+FFFD.
std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view bytes);

// Standard Base64 with padding.
std::wstring base64_encode(std::span<const std::uint8_t> bytes);
// Strict decoding: padding required, no white space; nullopt on anything else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::wstring_view text);

// The folder part of a path: cut before its last backslash or slash; the
// whole path when it has neither.
std::wstring directory_of(std::wstring_view path);

}  // namespace zelpor::panel
