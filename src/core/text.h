// The engine's one set of text and parsing helpers for values that arrive
// from outside (peers, clients, the command line, embedders): lossy UTF-8
// decoding, white space, ASCII case, decimal ports, hexadecimal and Base64.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zelpor::core {

// The bytes as UTF-8, every invalid sequence (each maximal ill-formed
// subpart) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
std::string decode_utf8_lossy(std::span<const uint8_t> bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Bytes of the well-formed UTF-8 sequence that starts at `pos` (1 to 4), or,
// as a negative number, the bytes of the maximal ill-formed subpart there.
long utf8_sequence_at(std::string_view bytes, size_t pos) noexcept;

// True for the code points of the Unicode White_Space property.
bool is_unicode_whitespace(char32_t code_point) noexcept;

// The text with every code point of the Unicode White_Space property
// removed. The input must be valid UTF-8.
std::string remove_unicode_whitespace(std::string_view text);

// True when some code point of the text (valid UTF-8) satisfies the test.
bool any_code_point(std::string_view text, bool (*test)(char32_t)) noexcept;

// The text without Unicode white space (ASCII white space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either
// end. Any bytes are accepted; invalid UTF-8 is never taken for a space.
std::string_view trim_white_space(std::string_view text) noexcept;

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii_space(std::string_view text) noexcept;

// Copies with A-Z turned into a-z (or a-z into A-Z); other bytes unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// A number written in decimal digits, at most `max`. A leading "+" is part
// of the number syntax of the command line, target texts and profile
// values, not of socket addresses or URLs.
enum class PlusSign { Refused, Allowed };
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max,
                                      PlusSign plus = PlusSign::Refused) noexcept;
// A port number, 0..65535, in the same syntax.
std::optional<uint16_t> parse_port(std::string_view text, PlusSign plus = PlusSign::Refused) noexcept;

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c) noexcept;
// True when every character is a hexadecimal digit (either case).
bool is_hex_text(std::string_view text) noexcept;
// True when the text is not empty and every byte is a hexadecimal digit,
// "." or ":": the only characters of an IPv4 or IPv6 address literal. A NUL
// or anything else makes the text no literal, whatever a parser that stops
// early would make of it.
bool has_only_address_characters(std::string_view text) noexcept;
// Why a text is not pairs of hexadecimal digits: an odd length, or the
// first character that is not a digit and its position.
struct HexError {
  enum class Kind { OddLength, InvalidCharacter };
  Kind kind = Kind::OddLength;
  std::size_t position = 0;
  char character = 0;
};
// The bytes written as pairs of hexadecimal digits (either case).
rt::Result<std::vector<uint8_t>, HexError> decode_hex(std::string_view text);

// Base64 with the standard alphabet and padding, or URL-safe without padding.
std::string base64_standard(std::span<const uint8_t> bytes);
std::string base64_url_unpadded(std::span<const uint8_t> bytes);

}  // namespace zelpor::core
