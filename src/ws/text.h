// Small text helpers of the tunnel's wire formats.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelpor::ws {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

std::string_view trim_ascii_space(std::string_view text) noexcept;
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Base64 with the standard alphabet and padding, or URL-safe without padding.
std::string base64_standard(std::span<const uint8_t> bytes);
std::string base64_url_unpadded(std::span<const uint8_t> bytes);

}  // namespace zelpor::ws
