#include "core/text.h"

#include <gtest/gtest.h>

namespace zelpor::core {
namespace {

TEST(Text, LossyUtf8ReplacesEachIllFormedSubpart) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // "При"
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // U+1F600
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\x80", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0x\xE3\x80\x80"), "x");          // U+00A0, U+3000
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\xA8\xE2\x80\x83"), "");        // U+2028, U+2003
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");      // U+200B is not
  EXPECT_EQ(trim_unicode_whitespace(""), "");
  EXPECT_EQ(ascii_upper("wifi-\xC3\xA9"), "WIFI-\xC3\xA9");
}

}  // namespace
}  // namespace zelpor::core
