/*
 * Checks how a target string is split into host and port, how error kinds are worded, and which
 * strings count as a bare IP address. The split is driven by one table that holds good and bad
 * inputs together: a row gives either the expected host and port or the exact error message.
 */
#include "net/target_address.h"

#include <gtest/gtest.h>

#include <ostream>

namespace zelpor::net {
namespace {

// In a failing row host is nullptr. The test must not compare it there, since comparing a string
// with a null pointer is undefined.
struct ParseCase {
  const char* target;
  const char* host;
  int port;             // expected port when ok
  const char* message;  // expected error message, or nullptr when ok
};

// Names each case by its target, so that its test keeps one name.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.target << '"'; }

class ParseTargetAddress : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTargetAddress, Table) {
  const ParseCase& c = GetParam();
  auto r = parse_target_address(c.target);
  if (c.message == nullptr) {
    // Has to stop the test on failure, because the lines below read a value that a failed parse
    // does not have.
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().display();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  } else {
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error().kind, ResolveError::Kind::InvalidTarget);
    EXPECT_EQ(r.error().message, c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTargetAddress,
    testing::Values(ParseCase{"example.com", "example.com", 443, nullptr},
                    ParseCase{"example.com:8080", "example.com", 8080, nullptr},
                    ParseCase{":80", "", 80, nullptr},
                    ParseCase{"example.com:", nullptr, 0, "invalid port in example.com:"},
                    ParseCase{"[2001:db8::1]", "2001:db8::1", 443, nullptr},
                    ParseCase{"[2001:db8::1]:53", "2001:db8::1", 53, nullptr},
                    ParseCase{"[2001:db8::1]xyz", "2001:db8::1", 443, nullptr},
                    ParseCase{"[2001:db8::1]:x", nullptr, 0, "invalid port in [2001:db8::1]:x"},
                    ParseCase{"[]", "", 443, nullptr}, ParseCase{"[]:7", "", 7, nullptr},
                    ParseCase{"[2001:db8::1", nullptr, 0,
                              "unmatched bracket in target address: [2001:db8::1"},
                    ParseCase{"2001:db8::1", "2001:db8::1", 443, nullptr},
                    ParseCase{"2001:db8::8080", "2001:db8::8080", 443, nullptr},
                    ParseCase{"::ffff:1.2.3.4:8443", "::ffff:1.2.3.4", 8443, nullptr},
                    ParseCase{"a:b:443", nullptr, 0, "ambiguous IPv6 address (brackets required): a:b:443"},
                    ParseCase{"a:b:c", nullptr, 0, "invalid IPv6 address: a:b:c"},
                    ParseCase{"host:+80", "host", 80, nullptr}, ParseCase{"host:0080", "host", 80, nullptr},
                    ParseCase{"host:0", "host", 0, nullptr}, ParseCase{"host:65535", "host", 65535, nullptr},
                    ParseCase{"host:65536", nullptr, 0, "invalid port in host:65536"},
                    ParseCase{"host:-1", nullptr, 0, "invalid port in host:-1"},
                    ParseCase{"host:+", nullptr, 0, "invalid port in host:+"},
                    ParseCase{"host:++1", nullptr, 0, "invalid port in host:++1"},
                    ParseCase{"host: 80", nullptr, 0, "invalid port in host: 80"},
                    ParseCase{"  Example.COM:443 \t", "Example.COM", 443, nullptr},
                    ParseCase{"my host", "my host", 443, nullptr},
                    ParseCase{"\xc2\xa0host\xe3\x80\x80", "host", 443, nullptr},
                    ParseCase{"", nullptr, 0, "empty target address"},
                    ParseCase{" \t\n ", nullptr, 0, "empty target address"},
                    ParseCase{"fe80::1%eth0", nullptr, 0, "invalid IPv6 address: fe80::1%eth0"}));

TEST(ResolveErrorDisplay, PrefixesPerKind) {
  EXPECT_EQ(ResolveError::invalid_target("empty domain name").display(),
            "invalid target address: empty domain name");
  EXPECT_EQ(ResolveError::resolution_failed("system resolution failed for x").display(),
            "host resolution failed: system resolution failed for x");
  EXPECT_EQ(ResolveError::no_addresses("x.test").display(), "no IP addresses resolved for host: x.test");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ResolveError{ResolveError::Kind::LookupTimedOut, "x"}).display(), "host lookup timed out: x");
}

TEST(IpLiteral, StrictForms) {
  EXPECT_TRUE(parse_ip_literal("1.2.3.4"));
  EXPECT_TRUE(parse_ip_literal("::1"));
  EXPECT_FALSE(parse_ip_literal("1.2.3"));
  EXPECT_FALSE(parse_ip_literal("01.2.3.4x"));
  // A zone suffix is refused even when it is numeric, and brackets belong to the target syntax,
  // not to the address.
  EXPECT_FALSE(parse_ip_literal("fe80::1%1"));
  EXPECT_FALSE(parse_ip_literal("[::1]"));
  EXPECT_FALSE(parse_ip_literal(""));
  // The explicit length keeps the zero byte and the text after it in the input; a parser that
  // stopped at the zero would accept 1.2.3.4.
  EXPECT_FALSE(parse_ip_literal(std::string_view("1.2.3.4\0\r\nX: y", 14)));
  EXPECT_FALSE(parse_ip_literal(std::string_view("::1\0", 4)));
}

}  // namespace
}  // namespace zelpor::net
