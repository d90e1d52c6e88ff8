/*
 * Trims, parses and converts text without shared state, so calls may come in any order. to_utf8
 * and from_utf8 each loop over a reader that takes one code point and advances the index, then
 * hand the result to an appender. The readers turn malformed input into U+FFFD, so the appenders
 * receive valid code points and check nothing themselves. Base64 encoding indexes an alphabet
 * string while decoding reverses it by character ranges, so the two must stay in agreement.
 */
#include "text.h"

#include <array>

namespace zelpor::panel {
namespace {

bool is_trimmed_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// The characters a C wide-string conversion skips before the number.
bool is_leading_space(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Relies on `cp` being a valid code point, which next_code_point ensures. The lead byte takes the
// top bits and each continuation byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_wide(std::wstring& out, char32_t cp) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (cp >= 0x10000) {
      // A 16-bit wchar_t needs a surrogate pair here: U+1F600 leaves 0xF600, which gives 0xD83D
      // and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(cp));
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// One code point of the wide text at `i`, advancing `i`.
char32_t next_code_point(std::wstring_view text, std::size_t& i) {
  char32_t cp = static_cast<char32_t>(text[i++]);
  if constexpr (sizeof(wchar_t) == 2) {
    // The size check keeps a high surrogate at the very end from reading past the text. Without a
    // low surrogate after it, `i` stays on the next unit, which the following call reads on its
    // own.
    if (cp >= 0xD800 && cp <= 0xDBFF && i < text.size()) {
      char32_t low = static_cast<char16_t>(text[i]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ++i;
        return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
    }
  }
  if (is_surrogate(cp) || cp > 0x10FFFF) return REPLACEMENT_CHARACTER;
  return cp;
}

// One code point of the UTF-8 bytes at `i`, advancing `i` past it, or past
// one byte when the sequence is invalid.
char32_t next_utf8(std::string_view bytes, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(bytes[i++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  // Smallest value that needs this sequence length. It rejects overlong forms such as C0 AF, which
  // would otherwise decode to a slash.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return REPLACEMENT_CHARACTER;
  }
  // Must precede the loop, which reads `extra` bytes without further bounds checks.
  if (i + static_cast<std::size_t>(extra) > bytes.size()) return REPLACEMENT_CHARACTER;
  for (int k = 0; k < extra; ++k) {
    const auto b = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
    // `i` still points just after the lead byte, so the next call starts at the following byte and
    // no valid character is swallowed.
    if ((b & 0xC0) != 0x80) return REPLACEMENT_CHARACTER;
    cp = (cp << 6) | (b & 0x3F);
  }
  // A sequence of the right shape is consumed before its value is checked, so ED A0 80, an encoded
  // surrogate, gives one U+FFFD and not three.
  i += static_cast<std::size_t>(extra);
  if (cp < min || cp > 0x10FFFF || is_surrogate(cp)) return REPLACEMENT_CHARACTER;
  return cp;
}

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}

}  // namespace

std::wstring trim_copy(std::wstring_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_trimmed_blank(text[begin])) ++begin;
  while (end > begin && is_trimmed_blank(text[end - 1])) --end;
  return std::wstring(text.substr(begin, end - begin));
}

std::int64_t leading_number(std::wstring_view text) {
  constexpr std::int64_t LONG_MAX_32 = 2147483647;
  constexpr std::int64_t LONG_MIN_32 = -LONG_MAX_32 - 1;
  std::size_t i = 0;
  while (i < text.size() && is_leading_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // One above the positive limit, so that the magnitude of the negative limit, 2147483648,
    // survives until the sign is applied below.
    if (value > LONG_MAX_32 + 1) value = LONG_MAX_32 + 1;  // keep it bounded
  }
  if (negative) return value > -LONG_MIN_32 ? LONG_MIN_32 : -value;
  return value > LONG_MAX_32 ? LONG_MAX_32 : value;
}

std::string to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_utf8(out, next_code_point(text, i));
  return out;
}

std::wstring from_utf8(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) append_wide(out, next_utf8(bytes, i));
  return out;
}

std::wstring base64_encode(std::span<const std::uint8_t> bytes) {
  std::wstring out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0})
      out.push_back(static_cast<wchar_t>(BASE64_ALPHABET[(n >> shift) & 0x3F]));
  }
  // One or two bytes remain. The single byte 0x4D gives n = 0x4D0000 and the text "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out.push_back(static_cast<wchar_t>(BASE64_ALPHABET[(n >> 18) & 0x3F]));
    out.push_back(static_cast<wchar_t>(BASE64_ALPHABET[(n >> 12) & 0x3F]));
    out.push_back(rest == 2 ? static_cast<wchar_t>(BASE64_ALPHABET[(n >> 6) & 0x3F]) : L'=');
    out.push_back(L'=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::wstring_view text) {
  // Empty text passes this test and decodes to an empty vector, not to nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const wchar_t c = text[i + k];
      // Padding counts only in the third or fourth place of the last group. Elsewhere '=' reaches
      // base64_value, which returns -1, and the text is refused.
      if (c == L'=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // Each padding character drops one output byte: "TQ==" yields one byte, "TWE=" two.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// The separator itself is dropped, so "C:\app\x.exe" gives "C:\app" and a caller must add one
// before appending a name.
std::wstring directory_of(std::wstring_view path) {
  const auto cut = path.find_last_of(L"\\/");
  if (cut == std::wstring_view::npos) return std::wstring(path);
  return std::wstring(path.substr(0, cut));
}

}  // namespace zelpor::panel
