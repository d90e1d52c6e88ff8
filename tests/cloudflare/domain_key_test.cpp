#include "core/domain_key.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace zelpor::core {
namespace {

struct KeyCase {
  const char* input;
  const char* key;
};

TEST(NormalizeDomain, Table) {
  const KeyCase cases[] = {
      {"  Wss://KWS2.Host.Test:443/apiws  ", "kws2.host.test"},  // prefix test is case-sensitive
      {"wss://kws2-1.host.test/apiws", "host.test"},
      {"kws2.192.0.2.1", ""},
      {"192.0.2.1:443", ""},
      {"kwsx.host.test", "kwsx.host.test"},
      {"https://wss://Edge.Host.Test/x", "edge.host.test"},  // only after the last scheme
      {"kws.host.test", "kws.host.test"},                    // empty label
      {"kws5", "kws5"},                                      // no dot
      {"kws4-1.Host.TEST", "host.test"},
      {"", ""},
      {" \xC2\xA0 host.test\xE3\x80\x80", "host.test"},  // Unicode spaces trimmed
      {"2001:db8::1", "2001"},                           // cut at the first ':' before the literal test
      {"::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_domain(c.input), c.key) << c.input;
}

TEST(TrimWhiteSpace, AsciiAndUnicode) {
  EXPECT_EQ(trim_white_space("\t a b \n"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x83x\xE2\x80\xA8"), "x");
  EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");  // é is not a space
}

}  // namespace
}  // namespace zelpor::core
