/*
 * Checks, cleans and converts text that may hold arbitrary bytes. The UTF-8 functions rest on one
 * scanner that returns a positive length for a good sequence and a negative one for a bad stretch,
 * so the lossy decoder and the validator agree on what is well-formed. Code-point walks use a
 * simpler decoder that relies on valid input, while trimming compares raw bytes and accepts
 * anything. The number and hexadecimal parsers report bad input through their return values.
 * Nothing here keeps state between calls.
 */
#include "core/text.h"

#include <openssl/evp.h>

namespace zelpor::core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// For a lead byte: the sequence length and the allowed range of the second
// byte (which excludes overlong forms, surrogates and code points above
// U+10FFFF). Length 0 marks a byte that cannot start a sequence.
struct LeadInfo {
  int length;
  unsigned char second_min;
  unsigned char second_max;
};

LeadInfo lead_info(unsigned char b) noexcept {
  // C0 and C1 are left out because they could only start overlong two-byte forms. Of the narrowed
  // ranges below, E0 and F0 exclude overlong forms, ED excludes surrogates and F4 excludes values
  // above U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes one code point of valid UTF-8 starting at `pos`.
char32_t decode_at(std::string_view text, size_t pos, size_t& length) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  const int n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The shift leaves just the payload bits of the lead byte. For E2 82 AC, n is 3 and the mask is
  // 0x0F, so cp starts at 2, becomes 0x82 after the second byte and 0x20AC after the third.
  char32_t cp = b0 & (0x7F >> n);
  // The size check keeps reads inside the view; `length` is still set to the full n.
  for (int i = 1; i < n && pos + i < text.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  length = static_cast<size_t>(n);
  return cp;
}

bool is_ascii_space(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the Unicode space character that begins at `at`, 0 if none.
size_t unicode_space_at(std::string_view text, size_t at) noexcept {
  const auto c = static_cast<unsigned char>(text[at]);
  if (is_ascii_space(c)) return 1;
  const size_t left = text.size() - at;
  if (c == 0xC2 && left >= 2) {
    const auto d = static_cast<unsigned char>(text[at + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
    return 0;
  }
  if (left < 3) return 0;
  const auto d = static_cast<unsigned char>(text[at + 1]);
  const auto e = static_cast<unsigned char>(text[at + 2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
    return 3;                                         // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the Unicode space character that ends just before `end`, 0 if none.
size_t unicode_space_before(std::string_view text, size_t end) noexcept {
  for (size_t width : {size_t{1}, size_t{2}, size_t{3}}) {
    if (end < width) break;
    if (unicode_space_at(text, end - width) == width) return width;
  }
  return 0;
}

}  // namespace

// `pos` must lie inside the text, because the first byte is read unchecked. The result is never 0,
// so a caller that moves on by its absolute value always makes progress.
long utf8_sequence_at(std::string_view bytes, size_t pos) noexcept {
  const auto b = static_cast<unsigned char>(bytes[pos]);
  if (b < 0x80) return 1;
  const LeadInfo lead = lead_info(b);
  size_t valid = 1;  // bytes of the sequence seen to be well-formed
  if (lead.length > 0 && pos + 1 < bytes.size()) {
    const auto b1 = static_cast<unsigned char>(bytes[pos + 1]);
    if (b1 >= lead.second_min && b1 <= lead.second_max) {
      valid = 2;
      // Stops at the first byte that does not continue the sequence, leaving it to be scanned
      // afresh. E2 82 41 gives -2 and 41 is then read as "A"; E0 80 gives -1, since 80 is below
      // the second-byte minimum, and the 80 becomes a second error.
      while (valid < static_cast<size_t>(lead.length) && pos + valid < bytes.size() &&
             is_continuation(static_cast<unsigned char>(bytes[pos + valid]))) {
        ++valid;
      }
    }
  }
  if (lead.length > 0 && valid == static_cast<size_t>(lead.length)) return static_cast<long>(valid);
  return -static_cast<long>(valid);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess at the size: a single bad byte grows to the three bytes of U+FFFD, so the
  // output can be longer than the input.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const long n = utf8_sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string decode_utf8_lossy(std::span<const uint8_t> bytes) {
  return decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (size_t i = 0; i < bytes.size();) {
    const long n = utf8_sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// Describes the same set of characters as unicode_space_at, here by code point and there by
// encoded bytes. A change to one needs the matching change in the other, or removing and trimming
// would disagree.
bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string remove_unicode_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t length = 0;
    // Kept characters are copied as their original bytes, not encoded again.
    if (!is_unicode_whitespace(decode_at(text, pos, length))) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

bool any_code_point(std::string_view text, bool (*test)(char32_t)) noexcept {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t length = 0;
    if (test(decode_at(text, pos, length))) return true;
    pos += length;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const size_t width = unicode_space_at(text.substr(0, end), begin);
    if (width == 0) break;
    begin += width;
  }
  // Runs on what the first loop left. For text made only of white space, begin has already reached
  // end, so this loop is skipped and the result is an empty view. The result points into the
  // caller's text and must not outlive it.
  while (end > begin) {
    const size_t width = unicode_space_before(text.substr(begin, end - begin), end - begin);
    if (width == 0) break;
    end -= width;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max, PlusSign plus) noexcept {
  // Removes one sign at most, before the empty check, so "+" alone and "++1" are both refused.
  // Leading zeros are accepted: "0080" is 80.
  if (plus == PlusSign::Allowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests the limit before multiplying. With max 65535 and value 6553, a next digit 5 gives
    // (65535 - 5) / 10 = 6553 and passes; a 6 gives 6552 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint16_t> parse_port(std::string_view text, PlusSign plus) noexcept {
  const auto value = parse_decimal(text, UINT16_MAX, plus);
  if (!value) return std::nullopt;
  // The narrowing loses nothing, because the parser was given UINT16_MAX as its limit.
  return static_cast<uint16_t>(*value);
}

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text counts as hexadecimal here, unlike in has_only_address_characters, which refuses it.
bool is_hex_text(std::string_view text) noexcept {
  for (char c : text)
    if (hex_digit_value(c) < 0) return false;
  return true;
}

bool has_only_address_characters(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text)
    if (hex_digit_value(c) < 0 && c != '.' && c != ':') return false;
  return true;
}

rt::Result<std::vector<uint8_t>, HexError> decode_hex(std::string_view text) {
  // For an odd length, the position field carries the text's length and the character is 0. This
  // check also guarantees that text[i + 1] exists in the loop.
  if (text.size() % 2 != 0) return rt::err(HexError{HexError::Kind::OddLength, text.size(), 0});
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // The high digit is checked before the low one, so the error names the leftmost bad character:
    // "4g" reports position 1. For "a7", 10 << 4 | 7 gives 0xA7.
    const int hi = hex_digit_value(text[i]);
    if (hi < 0) return rt::err(HexError{HexError::Kind::InvalidCharacter, i, text[i]});
    const int lo = hex_digit_value(text[i + 1]);
    if (lo < 0) return rt::err(HexError{HexError::Kind::InvalidCharacter, i + 1, text[i + 1]});
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

std::string base64_standard(std::span<const uint8_t> bytes) {
  // Four characters for every started group of three bytes: 4 bytes make 2 groups and 8
  // characters. EVP_EncodeBlock also writes a closing NUL that its return value does not count; it
  // falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64_url_unpadded(std::span<const uint8_t> bytes) {
  // Starts from the standard form, then drops the padding and swaps the two characters that
  // differ. The single byte FB goes from "+w==" to "-w".
  std::string out = base64_standard(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

}  // namespace zelpor::core
