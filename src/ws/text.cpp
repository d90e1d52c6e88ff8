/*
 * Turns raw bytes into valid UTF-8, trims ASCII text and changes its case, and encodes bytes as
 * base64. The lossy decoder walks its input with two helpers: one measures a valid sequence to
 * copy, the other says how much of a broken one to skip. The URL-safe base64 is made from the
 * standard form by rewriting its characters. No function keeps state between calls.
 */
#include "ws/text.h"

#include <openssl/evp.h>

namespace zelpor::ws {
namespace {

bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Length of the valid UTF-8 sequence at the start of s, 0 when invalid.
std::size_t valid_sequence_length(const uint8_t* s, std::size_t n) noexcept {
  const uint8_t b = s[0];
  if (b < 0x80) return 1;
  std::size_t len;
  // These bounds apply to the second byte only. The tighter values refuse overlong forms after E0
  // and F0, surrogates after ED, and code points above U+10FFFF after F4.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < 2 || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (i >= n || s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

// Bytes of the longest prefix of an invalid sequence that a decoder
// consumes before replacing it (at least 1).
std::size_t invalid_prefix_length(const uint8_t* s, std::size_t n) noexcept {
  const uint8_t b = s[0];
  std::size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) len = 2;
  else if (b >= 0xE0 && b <= 0xEF) { len = 3; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
  else if (b >= 0xF0 && b <= 0xF4) { len = 4; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
  else return 1;
  // For E2 82 41 the count stops at 2, so one U+FFFD stands for the broken pair and the 'A' is
  // decoded afterwards.
  std::size_t i = 1;
  if (i < n && s[i] >= lo && s[i] <= hi) {
    ++i;
    while (i < len && i < n && s[i] >= 0x80 && s[i] <= 0xBF) ++i;
  }
  return i;
}

}  // namespace

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t valid = valid_sequence_length(bytes.data() + i, bytes.size() - i);
    if (valid > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), valid);
      i += valid;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_length(bytes.data() + i, bytes.size() - i);
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The result points into the caller's buffer and must not outlive it.
std::string_view trim_ascii_space(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string base64_standard(std::span<const uint8_t> bytes) {
  // Each started group of three bytes takes four characters: five bytes give 4 * ((5 + 2) / 3) =
  // 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after the last character; it lands on the string's own
  // terminator.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_url_unpadded(std::span<const uint8_t> bytes) {
  std::string out = base64_standard(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace zelpor::ws
