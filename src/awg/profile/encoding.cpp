/*
 * Decodes Base64 by hand in a single pass, so that each failure can name the symbol and its
 * offset, and hands hexadecimal to the core decoder, whose structured error it turns into text.
 */
#include "awg/profile/encoding.h"

#include <fmt/format.h>

#include "core/text.h"

namespace zelpor::awg {
namespace {

using rt::err;

constexpr uint8_t kPad = '=';
constexpr int kNotBase64 = -1;

// Gives the six-bit value of a symbol. '=' yields kNotBase64 as well, so the decoder has to test
// for padding first.
int base64_value(uint8_t c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return kNotBase64;
}

// A character as the hex message quotes it: printable ASCII as itself
// (quote and backslash escaped), anything else as \u{..} of its byte.
std::string quoted_char(uint8_t c) {
  if (c == '\'' || c == '\\') return fmt::format("'\\{}'", static_cast<char>(c));
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\u{{{:x}}}'", c);
}

}  // namespace

rt::Result<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
  std::vector<uint8_t> out;
  // Three bytes per full quad plus room for a partial one: 44 characters reserve 36 bytes.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t accumulator = 0;
  std::size_t symbols = 0;
  std::size_t first_pad = text.size();
  std::size_t pads = 0;
  std::size_t last_symbol = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == kPad) {
      // Padding may only follow the second or third symbol of a quad.
      if (pads == 0 && symbols % 4 < 2) {
        // c is an integer type to fmt, so the message shows the number of the byte: a leading '='
        // reads "Invalid symbol 61, offset 0."
        return err(fmt::format("Invalid symbol {}, offset {}.", c, i));
      }
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    const int value = base64_value(c);
    if (value == kNotBase64) return err(fmt::format("Invalid symbol {}, offset {}.", c, i));
    // A symbol after padding is reported as a misplaced pad: "QQ==QQ==" fails with symbol 61 at
    // offset 2.
    if (pads > 0) return err(fmt::format("Invalid symbol {}, offset {}.", kPad, first_pad));
    accumulator = accumulator << 6 | static_cast<uint32_t>(value);
    last_symbol = i;
    if (++symbols % 4 == 0) {
      out.push_back(static_cast<uint8_t>(accumulator >> 16));
      out.push_back(static_cast<uint8_t>(accumulator >> 8));
      out.push_back(static_cast<uint8_t>(accumulator));
      accumulator = 0;
    }
  }
  const std::size_t leftover = symbols % 4;
  // One spare symbol carries six bits, too few for a byte.
  if (leftover == 1) return err(fmt::format("Invalid input length: {}", text.size()));
  // Two spare symbols need two pads and three need one, so "QQ=" is refused here.
  if (pads != (4 - leftover) % 4) return err(std::string("Invalid padding"));
  if (leftover == 2) {
    // Two symbols hold 12 bits, eight of them data. "QQ==" gives 0x41; "QR==" leaves a low bit set
    // and is refused.
    if ((accumulator & 0x0F) != 0) {
      return err(fmt::format("Invalid last symbol {}, offset {}.", static_cast<uint8_t>(text[last_symbol]),
                             last_symbol));
    }
    out.push_back(static_cast<uint8_t>(accumulator >> 4));
  } else if (leftover == 3) {
    // Three symbols hold 18 bits, 16 of them data, which leaves two spare bits.
    if ((accumulator & 0x03) != 0) {
      return err(fmt::format("Invalid last symbol {}, offset {}.", static_cast<uint8_t>(text[last_symbol]),
                             last_symbol));
    }
    out.push_back(static_cast<uint8_t>(accumulator >> 10));
    out.push_back(static_cast<uint8_t>(accumulator >> 2));
  }
  return out;
}

rt::Result<std::vector<uint8_t>, std::string> decode_hex(std::string_view text) {
  auto bytes = core::decode_hex(text);
  if (bytes) return std::move(bytes).value();
  const core::HexError& error = bytes.error();
  if (error.kind == core::HexError::Kind::OddLength) return err(std::string("Odd number of digits"));
  return err(fmt::format("Invalid character {} at position {}",
                         quoted_char(static_cast<uint8_t>(error.character)), error.position));
}

}  // namespace zelpor::awg
