/*
 * Pins the text helpers to exact results: lossy and strict UTF-8 handling, trimming, ASCII case
 * mapping, decimal and port parsing, and hexadecimal decoding. The tests share no state, and the
 * longer ones walk a table whose failing row is named by its input.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace zelpor::core {
namespace {

// The number of U+FFFD in the output is part of the contract. E2 82 is a proper start of a
// sequence, so it yields one replacement; ED cannot be followed by A0, so ED A0 80 yields three.
// The literals split before "b" keep that letter out of the preceding hex escape.
TEST(Text, LossyUtf8ReplacesEachIllFormedSubpart) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // "При"
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // U+1F600
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\x80", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xD0\xBA\xD0\xB5\xD1\x88 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");      // U+00A0, U+3000
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8\xE2\x80\x83"), "");    // U+2028, U+2003
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not
  EXPECT_EQ(trim_white_space(""), "");
  // C2 is also the first byte of U+00A0, so a trimmer that looked at lead bytes alone would eat it
  // here.
  EXPECT_EQ(trim_white_space("\xC2x\xC2"), "\xC2x\xC2");  // invalid UTF-8 is no space
  EXPECT_EQ(trim_ascii_space(" \t\xC2\xA0x\r\n"), "\xC2\xA0x");
  // Case mapping touches ASCII letters alone; the two bytes of the accented letter pass through
  // unchanged.
  EXPECT_EQ(ascii_upper("wifi-\xC3\xA9"), "WIFI-\xC3\xA9");
  EXPECT_EQ(ascii_lower("Kws2.EXAMPLE"), "kws2.example");
}

TEST(Text, DecimalPorts) {
  const struct {
    std::string_view text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"0", 0},
      {"443", 443},
      {"+8080", std::nullopt},
      {"65535", 65535},
      {"00080", 80},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"8o", std::nullopt},
      {" 80", std::nullopt},
      {"99999999999", std::nullopt},
  };
  // Leading zeros do not count against the range, so "00080" is 80, while 65536 is one past what
  // uint16_t holds.
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
  // The plus sign is opt-in, may appear once, and needs a digit after it.
  EXPECT_EQ(parse_port("+8080", PlusSign::Allowed), 8080);
  EXPECT_EQ(parse_port("+", PlusSign::Allowed), std::nullopt);
  EXPECT_EQ(parse_port("++1", PlusSign::Allowed), std::nullopt);
  // The limit itself is accepted. The next value would wrap to 0 in 64 bits, so overflow has to be
  // noticed before the digit is added.
  EXPECT_EQ(parse_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parse_decimal("18446744073709551616", UINT64_MAX), std::nullopt);
  EXPECT_EQ(parse_decimal("256", 255), std::nullopt);
}

TEST(Text, Hexadecimal) {
  EXPECT_EQ(decode_hex("00ff7Fa0").value(), (std::vector<uint8_t>{0x00, 0xff, 0x7f, 0xa0}));
  EXPECT_EQ(decode_hex("").value(), std::vector<uint8_t>{});
  // All three characters are valid digits, which leaves the length as the sole reason to refuse.
  const auto odd = decode_hex("abc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind, HexError::Kind::OddLength);
  const auto bad = decode_hex("0a0g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HexError::Kind::InvalidCharacter);
  // The position counts characters of the text, not decoded bytes: 'g' is at index 3 although it
  // belongs to byte 1.
  EXPECT_EQ(bad.error().position, 3u);
  EXPECT_EQ(bad.error().character, 'g');
  EXPECT_TRUE(is_hex_text("0123456789abcdefABCDEF"));
  EXPECT_FALSE(is_hex_text("12 3"));
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('x'), -1);
}

}  // namespace
}  // namespace zelpor::core
