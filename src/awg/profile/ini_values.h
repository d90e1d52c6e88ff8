// The value grammars of the AmneziaWG INI format. Functions given a line
// number return error texts that begin with "line {}: "; parse_endpoint's
// texts carry no line (the caller adds it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "runtime/result.h"

namespace zelpor::awg {

// Decimal digits with an optional leading "+", fitting T; no sign, no
// inner spaces.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  const auto value = core::parse_decimal(text, std::numeric_limits<T>::max(), core::PlusSign::Allowed);
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

// Trimmed, stripped of every leading and trailing double quote, then of
// every leading and trailing single quote, trimmed again; repeated until
// no quote or white space is left at either end.
std::string_view clean_value(std::string_view text);

// "1", "on", "yes", "true" in any case; anything else is false.
bool parse_ini_bool(std::string_view value);

// Seconds: an integer N, or MIN-MAX with MIN <= MAX drawn uniformly once.
// Anything else is nothing.
std::optional<uint64_t> parse_timer_value(std::string_view value);

struct ParsedEndpoint {
  std::string text;  // the cleaned text, as stored
  uint16_t port = 0;
};
rt::Result<ParsedEndpoint, std::string> parse_endpoint(std::string_view text);

rt::Result<std::array<uint8_t, 3>, std::string> parse_reserved_bytes(std::string_view value,
                                                                     std::size_t line);

// min..max of the extra transport padding.
rt::Result<std::pair<uint64_t, uint64_t>, std::string> parse_content_padding(std::string_view value,
                                                                             std::size_t line);

// The camouflage datagram: plain hex, or a sequence of tags <b hex>, <c>,
// <t>, <r N>, <rc N>, <rd N>, expanded once here.
rt::Result<std::vector<uint8_t>, std::string> parse_i1_packet(std::string_view value, std::size_t line);

// Letters, digits and underscore, at most 32 of them.
bool is_short_identifier(std::string_view name);

// A key or section name as an error text shows it: between single quotes
// when it is a short identifier (letters, digits, underscore, at most 32),
// otherwise only its length - a value typed where a key belongs (a private
// key with its "=" missing) must not reach the log.
std::string shown_name(std::string_view name);

}  // namespace zelpor::awg
