// The AmneziaWG INI format: accepted profiles, every refusal with its exact
// text, the value grammars, and the install.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "awg/io/status.h"
#include "awg/io/tunnel.h"
#include "awg/profile/ini.h"
#include "awg/profile/ini_values.h"
#include "awg/profile/warp.h"
#include "awg/rfc7748_keys.h"
#include "awg/test_bytes.h"
#include "core/log.h"
#include "support/stderr_capture.h"

namespace zelpor::awg {
namespace {

using Lines = std::vector<std::string>;
using test::base64_of;
using test::bytes_of;
using test::hex_of;
using zelpor::test::StderrCapture;

// Feeds INI text to parse_ini() and compares the resulting profile or the exact error text. Most
// tests build their text with profile(), which puts the line under test at a fixed place so that
// the line number in a refusal is known. parsed() and refusal() take the two outcomes and keep the
// parser's log output off stderr; tests that check the log call parse_ini() with a capture of
// their own. The last test goes through load_awg_config_ini(), which also changes the installed
// profile and the tunnel generation that other code reads.
const std::string& kPrivate = test::kAlicePrivate;
const std::string& kPublicHex = test::kAlicePublicHex;
const std::string& kPeer = test::kBobPublic;

// Eight lines; `interface_line` is line 4 and `peer_line` line 8.
std::string profile(const std::string& interface_line = "", const std::string& peer_line = "",
                    const std::string& peer_key = kPeer) {
  return "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.8.0.2/32\n" + interface_line +
         "\n[Peer]\nPublicKey = " + peer_key + "\nEndpoint = 198.51.100.7:51820\n" + peer_line + "\n";
}

// A refusal is recorded as a failure and an empty profile returned, so the caller's own checks
// still run and fail without reading a missing value.
AwgConfig parsed(const std::string& text) {
  // Must be created before parsing, because it catches what is written to stderr while it exists.
  StderrCapture quiet;
  auto result = parse_ini(text);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? std::move(result.value()) : AwgConfig{};
}

std::string refusal(const std::string& text) {
  StderrCapture quiet;
  auto result = parse_ini(text);
  // The angle brackets keep an unexpected success from being mistaken for an error text in a
  // failed comparison.
  return result.ok() ? "<accepted>" : result.error();
}

TEST(Ini, MinimalProfile) {
  const AwgConfig c = parsed(profile());
  // Without a Name the profile is called after its endpoint.
  EXPECT_EQ(c.profile_name, "Custom AWG (198.51.100.7:51820)");
  EXPECT_EQ(c.endpoint, "198.51.100.7:51820");
  EXPECT_TRUE(c.fallback_endpoints.empty());
  // A missing PersistentKeepalive means 20 seconds, not off; turning it off takes an explicit 0.
  EXPECT_EQ(c.persistent_keepalive, std::optional<uint16_t>(20));
  EXPECT_FALSE(c.mtu || c.timers || c.preshared_key || c.ipv6_address);
  EXPECT_EQ(c.obfuscation, AwgObfuscation{});
  EXPECT_EQ(format_ipv4(c.ipv4_address), "10.8.0.2");
  // The text holds only the private key; the public key is derived from it while parsing.
  EXPECT_EQ(hex_of(c.public_key), kPublicHex);
  EXPECT_FALSE(c.private_key.is_zero());
}

TEST(Ini, WarpPeerGetsTheWarpNameAndFallbacksUnlessGiven) {
  const std::string warp_key(warp_peer_public_key);
  StderrCapture log;
  auto result = parse_ini(profile("", "", warp_key));
  ASSERT_TRUE(result.ok());
  // The whole list is compared, so the warning must come exactly once and nothing else may be
  // logged. The profiles below that reach parsed() have their output discarded.
  EXPECT_EQ(log.lines(), Lines{"[WARN] AWG parse_ini: Cloudflare WARP peer specified without "
                               "Reserved client_id (3 bytes). Handshake may be dropped by Cloudflare "
                               "border routers."});
  EXPECT_EQ(result->profile_name, "Cloudflare WARP");
  EXPECT_EQ(result->fallback_endpoints, warp_fallback_endpoints());

  // A Fallback line replaces the built-in WARP list. The empty entry between the two commas is
  // skipped, not refused, and a bracketed IPv6 address keeps its brackets.
  const AwgConfig given =
      parsed(profile("Reserved = 1,2,3", "Fallback = a.example:1, , [2001:db8::1]:2", warp_key));
  EXPECT_EQ(given.fallback_endpoints, (Lines{"a.example:1", "[2001:db8::1]:2"}));
  const AwgConfig named = parsed(profile("Name = Home", "", warp_key));
  EXPECT_EQ(named.profile_name, "Home");
}

TEST(Ini, SectionsCommentsQuotesAndAddresses) {
  // One text with many loose forms: spaces and mixed case in section names, a CRLF line end, a
  // comment after a quoted value, an indented comment line, "=" without spaces and no line break
  // at the end.
  const AwgConfig headers = parsed("[ interface ]\r\nPrivateKey = \"" + kPrivate +
                                   "\" ; the key\r\n  # comment\nAddress=10.0.0.1\n; x\n[PEER]\n"
                                   "PublicKey='" +
                                   kPeer + "'\nEndpoint = \"'h.example:9'\"");
  EXPECT_EQ(hex_of(headers.public_key), kPublicHex);
  EXPECT_EQ(headers.endpoint, "h.example:9");
  // Cleaned as a value and again as an endpoint, to the same text.
  const AwgConfig nested = parsed(profile("", "Endpoint = \"' \"h.example:9\" '\""));
  EXPECT_EQ(nested.endpoint, "h.example:9");
  EXPECT_EQ(nested.profile_name, "Custom AWG (h.example:9)");

  const AwgConfig addresses =
      parsed(profile("Address = 2001:db8::5/128, 10.0.0.1/32, 10.0.0.9\nAddress = 10.0.0.7 /24"));
  EXPECT_EQ(format_ipv4(addresses.ipv4_address), "10.0.0.7");
  ASSERT_TRUE(addresses.ipv6_address);
  EXPECT_EQ(hex_of(*addresses.ipv6_address), "20010db8000000000000000000000005");

  // The key is accepted in both sections and in any letter case, and 0 in either one switches the
  // keepalive off.
  EXPECT_EQ(parsed(profile("PersistentKeepalive = 0")).persistent_keepalive, std::nullopt);
  EXPECT_EQ(parsed(profile("", "persistentkeepalive = 0")).persistent_keepalive, std::nullopt);
  // A leading plus sign counts as part of an integer.
  EXPECT_EQ(parsed(profile("", "PersistentKeepalive = +25")).persistent_keepalive,
            std::optional<uint16_t>(25));
  // 576 and 9000 are themselves allowed; the refusal table below takes 575 and 9001.
  EXPECT_EQ(parsed(profile("MTU = 576")).mtu, std::optional<uint16_t>(576));
  EXPECT_EQ(parsed(profile("MTU = 9000")).mtu, std::optional<uint16_t>(9000));
}

// S2 = 1280 sits exactly on the limit and passes. S3 must be a number but has no field checked
// here. For the switches "Yes" turns on, while a word that is not understood, such as "nope",
// reads as off without an error.
TEST(Ini, ObfuscationKeys) {
  const AwgConfig c = parsed(
      profile("Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 1280\nS3 = 9\nH1 = 1000\nH2 = 2000\nH3 = 3000\n"
              "H4 = 4000\nRandomTrailers = Yes\nDisableCookies = nope\nContentPaddingAddition = 5 - 9"));
  const AwgObfuscation& o = c.obfuscation;
  EXPECT_EQ(o.jc, 4u);
  EXPECT_EQ(o.jmin, 40u);
  EXPECT_EQ(o.jmax, 70u);
  EXPECT_EQ(o.s1, 15u);
  EXPECT_EQ(o.s2, 1280u);
  EXPECT_EQ(o.h1, 1000u);
  EXPECT_EQ(o.h4, 4000u);
  EXPECT_TRUE(o.random_trailers);
  EXPECT_FALSE(o.disable_cookies);
  // The spaces around the dash in "5 - 9" are dropped before the two ends are read.
  EXPECT_EQ(o.content_padding_min, 5u);
  EXPECT_EQ(o.content_padding_max, 9u);
  // An empty value means no padding, unlike an empty Reserved value, which is refused.
  EXPECT_EQ(parsed(profile("ContentPaddingAddition =")).obfuscation.content_padding_max, 0u);
  EXPECT_EQ(parsed(profile("ContentPaddingAddition = 10")).obfuscation.content_padding_min, 10u);

  // Six spellings of the same bytes 1, 2, 3: a list, Base64 (AQID decodes to 01 02 03) and hex
  // with or without 0x, under three names for the key. The last one shows that doubled brackets
  // and an empty list entry are skipped.
  for (const char* line : {"Reserved = [1, 2, 3]", "Reserved = AQID", "Reserved = 0x010203",
                           "client_id = 010203", "ClientId = 1,2,3", "Reserved = [[ 1,, 2, 3 ]]"}) {
    const AwgConfig r = parsed(profile(line));
    ASSERT_TRUE(r.obfuscation.reserved) << line;
    EXPECT_EQ(*r.obfuscation.reserved, (std::array<uint8_t, 3>{1, 2, 3})) << line;
  }
}

TEST(Ini, IgnoredKeysAreReadAndLoggedForDebugging) {
  // This switch is global to the process. It is turned off again before the first ASSERT, since an
  // ASSERT that fails leaves the test at once and would leave later tests with debug output.
  core::set_verbose_logging(true);
  StderrCapture log;
  auto result = parse_ini(profile("DNS = 1.1.1.1\nI2 = <b 0x01>\nMaxHandshakeAttempts = 9",
                                  "AllowedIPs = 0.0.0.0/0, ::/0\nmaxhandshakeattempts = 3"));
  const Lines lines = log.lines();
  core::set_verbose_logging(false);
  ASSERT_TRUE(result.ok());
  // Compared in order and in full. MaxHandshakeAttempts is logged in lower case however it was
  // written, and the peer section's line says so, which tells the two apart.
  EXPECT_EQ(lines, (Lines{
                       "[DEBUG] AWG config: parsed interface DNS: 1.1.1.1",
                       "[DEBUG] AWG config: parsed extended CPS directive I2: <b 0x01>",
                       "[DEBUG] AWG config: parsed maxhandshakeattempts: 9",
                       "[DEBUG] AWG config: parsed peer AllowedIPs: 0.0.0.0/0, ::/0",
                       "[DEBUG] AWG config: parsed maxhandshakeattempts in peer: 3",
                   }));
}

TEST(Ini, TimersAreSetOnlyByAcceptedValuesAndSaturate) {
  // A range is drawn from once while parsing, so the test can only check bounds: 3 to 7, both ends
  // included.
  const AwgConfig range = parsed(profile("RekeyTimeout = 3-7"));
  ASSERT_TRUE(range.timers);
  EXPECT_GE(range.timers->rekey_timeout.count(), 3);
  EXPECT_LE(range.timers->rekey_timeout.count(), 7);
  // One accepted timer fills in the whole set; the others take their defaults of 120, 180, 10 and
  // 90 seconds.
  EXPECT_EQ(range.timers->rekey_after_time.count(), 120);
  EXPECT_EQ(range.timers->reject_after_time.count(), 180);
  EXPECT_EQ(range.timers->keepalive_timeout.count(), 10);
  EXPECT_EQ(range.timers->rekey_attempt_time.count(), 90);
  EXPECT_EQ(range.timers->rekey_after_messages, uint64_t{1} << 60);
  // This is 2^64 - 2^13 - 1, the message limit of WireGuard.
  EXPECT_EQ(range.timers->reject_after_messages, 18446744073709543423ull);

  // A reversed range and a word are skipped without refusing the profile. With no timer accepted
  // the whole set stays unset, which is different from a set full of defaults.
  EXPECT_FALSE(parsed(profile("RekeyTimeout = 7-3\nKeepaliveTimeout = soon")).timers);

  // 2^64 - 1 seconds is more than the timer can hold, so it is cut to kAwgTimerMax instead of
  // turning negative; 0 is kept as a real value.
  const AwgConfig huge = parsed(profile("RejectAfterTime = 18446744073709551615\nRekeyAfterTime = 0"));
  ASSERT_TRUE(huge.timers);
  EXPECT_EQ(huge.timers->reject_after_time, kAwgTimerMax);
  EXPECT_EQ(huge.timers->rekey_after_time.count(), 0);
  // A range over all 2^64 values draws without dividing by zero.
  for (int i = 0; i < 20; ++i) {
    // The number of values is max - min + 1, which wraps to 0 in 64 bits for this range. Repeated
    // because each parse draws anew, and many draws lie above kAwgTimerMax and must be cut to it.
    const AwgConfig any = parsed(profile("KeepaliveTimeout = 0-18446744073709551615"));
    ASSERT_TRUE(any.timers);
    EXPECT_GE(any.timers->keepalive_timeout.count(), 0);
    EXPECT_LE(any.timers->keepalive_timeout, kAwgTimerMax);
  }
}

// Numbers fail in two ways: 129 is read and then refused for its size, while 4294967296, one more
// than 32 bits hold, is "expected integer". Address prefixes do the same: /129 is too large, but
// 300 is not read at all. In the Base64 texts the symbol is a character code: 33 is "!", 61 is
// "=". "AB==" fails because B ends in bits that the single decoded byte cannot use and that must
// be zero.
TEST(Ini, EveryRefusalNamesItsLine) {
  const struct {
    // The whole text to parse, not just the faulty line. Rows that need a missing field or section
    // write it out themselves, since profile() always supplies them.
    std::string text;
    // Starts with "line N:" where one line is at fault. Checks made after the last line have no
    // number: missing sections and fields, Jmin = 100 over Jmax = 50 although both are allowed
    // alone, and H1 = 2 meeting the 2 that H2 has by default.
    std::string message;
  } cases[] = {
      // Lines and sections.
      {"Jc = 1\n[Interface]", "line 1: directive 'Jc' outside of any section in INI configuration"},
      {profile("[Interface"), "line 4: invalid section header format: missing closing bracket"},
      {profile("[Peers]"), "line 4: unrecognized section '[Peers]' in configuration"},
      {profile("[Interface]"), "line 4: duplicate [Interface] section is not allowed in configuration"},
      {profile("", "[ peer ]"),
       "line 8: multiple [Peer] sections are unsupported: single-peer proxy mode requires exactly "
       "one peer"},
      {profile("Jc"), "line 4: invalid INI syntax: missing '='"},
      {profile("Table = off"),
       "line 4: system routing directive/hook 'Table' is unsupported in Android userspace proxy"},
      {profile("", "PostUp = iptables -A"),
       "line 8: system routing directive/hook 'PostUp' is unsupported in Android userspace proxy"},
      {profile("FwMark = 1"),
       "line 4: system routing directive/hook 'FwMark' is unsupported in Android userspace proxy"},
      {profile("Endpoint = 1.2.3.4:5"),
       "line 4: unrecognized configuration key 'Endpoint' in section [Interface]"},
      {profile("", "MTU = 1400"), "line 8: unrecognized configuration key 'MTU' in section [Peer]"},
      {profile("", "Bogus = 1"), "line 8: unrecognized configuration key 'Bogus' in section [Peer]"},
      // Integers.
      {profile("Jc = x"), "line 4: invalid Jc value 'x': expected integer"},
      {profile("Jc = -1"), "line 4: invalid Jc value '-1': expected integer"},
      {profile("Jc = 4294967296"), "line 4: invalid Jc value '4294967296': expected integer"},
      {profile("Jc = 129"), "line 4: invalid Jc value 129: maximum allowed junk packet count is 128"},
      {profile("Jmin = 1281"), "line 4: invalid Jmin value 1281: maximum allowed junk packet size is 1280"},
      {profile("Jmin = a"), "line 4: invalid Jmin value 'a': expected integer"},
      {profile("Jmax = 9x"), "line 4: invalid Jmax value '9x': expected integer"},
      {profile("S1 = 1.5"), "line 4: invalid S1 value '1.5': expected integer"},
      {profile("S2 = +"), "line 4: invalid S2 value '+': expected integer"},
      {profile("", "jmax = 5000"),
       "line 8: invalid Jmax value 5000: maximum allowed junk packet size is 1280"},
      {profile("S1 = 1281"), "line 4: invalid S1 value 1281: exceeds maximum handshake padding 1280"},
      {profile("S2 = 2000"), "line 4: invalid S2 value 2000: exceeds maximum response padding 1280"},
      {profile("s3 = a"), "line 4: invalid s3 value 'a': expected integer"},
      {profile("S4 = -"), "line 4: invalid S4 value '-': expected integer"},
      {profile("H2 = 0"), "line 4: invalid H2 value 0: message type header cannot be zero"},
      {profile("H3 = 1 2"), "line 4: invalid H3 value '1 2': expected integer"},
      {profile("PersistentKeepalive = 65536"),
       "line 4: invalid PersistentKeepalive '65536': expected integer"},
      {profile("", "PersistentKeepalive = 65536"),
       "line 8: invalid PersistentKeepalive value '65536': expected unsigned integer"},
      {profile("MTU = 575"), "line 4: invalid MTU value 575: must be between 576 and 9000"},
      {profile("MTU = 9001"), "line 4: invalid MTU value 9001: must be between 576 and 9000"},
      {profile("MTU = 70000"), "line 4: invalid MTU value '70000': expected integer"},
      // Keys.
      {profile("PrivateKey = abc!"), "line 4: invalid Base64 in 'PrivateKey': Invalid symbol 33, offset 3."},
      {profile("PrivateKey = AAAA"), "line 4: invalid PrivateKey length: expected 32 bytes, got 3"},
      {profile("PrivateKey = AAA"), "line 4: invalid Base64 in 'PrivateKey': Invalid padding"},
      {profile("PrivateKey = AB=="),
       "line 4: invalid Base64 in 'PrivateKey': Invalid last symbol 66, offset 1."},
      {profile("", "PublicKey = =AAA"),
       "line 8: invalid Base64 in 'PublicKey': Invalid symbol 61, offset 0."},
      {profile("", "PublicKey = AQID"), "line 8: invalid PublicKey length: expected 32 bytes, got 3"},
      {profile("", "PresharedKey = A"), "line 8: invalid Base64 in 'PresharedKey': Invalid input length: 1"},
      {profile("", "PresharedKey = A=AA"),
       "line 8: invalid Base64 in 'PresharedKey': Invalid symbol 61, offset 1."},
      // Addresses.
      {profile("Address = 10.0.0.1/33"), "line 4: invalid IPv4 CIDR prefix '/33': must be <= 32"},
      {profile("Address = 10.0.0.1/"), "line 4: invalid IPv4 CIDR prefix in Address: ''"},
      {profile("Address = 10.0.0.1/x"), "line 4: invalid IPv4 CIDR prefix in Address: 'x'"},
      {profile("Address = fe80::1/129"), "line 4: invalid IPv6 CIDR prefix '/129': must be <= 128"},
      {profile("Address = fe80::1/300"), "line 4: invalid IPv6 CIDR prefix in Address: '300'"},
      {profile("Address = 10.0.0.1, host.example/8"),
       "line 4: invalid IP address in Address field: 'host.example/8'"},
      {profile("", "AllowedIPs = 0.0.0.0/0, nope/8"), "line 8: invalid IP/CIDR in AllowedIPs: 'nope/8'"},
      // Endpoints.
      {profile("", "Endpoint = [2001:db8::1]"),
       "line 8: invalid IPv6 endpoint '[2001:db8::1]': expected ':' port after ']'"},
      {profile("", "Endpoint = 1.2.3.4:0"), "line 8: invalid Endpoint port '0': port 0 is not allowed"},
      {profile("", "Endpoint = \"\""), "line 8: Endpoint is empty"},
      {profile("", "Fallback = ok.example:1, bad"),
       "line 8: invalid fallback endpoint 'bad': invalid Endpoint format 'bad': missing port "
       "separator ':'"},
      // Reserved and padding.
      {profile("Reserved = 1, 2"),
       "line 4: invalid 'Reserved' format '1, 2': expected 3 bytes (e.g. comma-separated '123, 45, "
       "67', hex '010203', or base64)"},
      {profile("Reserved = 1, 2, 256"),
       "line 4: invalid 'Reserved' format '1, 2, 256': expected 3 bytes (e.g. comma-separated "
       "'123, 45, 67', hex '010203', or base64)"},
      {profile("Reserved = ''"), "line 4: empty 'Reserved' value"},
      {profile("ContentPaddingAddition = 9-5"), "line 4: invalid ContentPaddingAddition range: 9 > 5"},
      {profile("ContentPaddingAddition = a-5"),
       "line 4: invalid ContentPaddingAddition min 'a': expected integer"},
      {profile("ContentPaddingAddition = 5- b"),
       "line 4: invalid ContentPaddingAddition max 'b': expected integer"},
      {profile("ContentPaddingAddition = x"),
       "line 4: invalid ContentPaddingAddition 'x': expected integer or range (min-max)"},
      // After the last line.
      {"# nothing", "missing required [Interface] section in configuration"},
      {"[Interface]\nPrivateKey = " + kPrivate,
       "missing required [Peer] section: configuration must define exactly one peer"},
      {"[Peer]\n[Interface]\nAddress = 10.0.0.1",
       "missing required field 'PrivateKey' in [Interface] section"},
      {"[Interface]\nPrivateKey = " + kPrivate + "\nAddress = ::1\n[Peer]",
       "missing required IPv4 address in 'Address' field under [Interface]"},
      {"[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.0.0.1\n[Peer]\nEndpoint = h:1",
       "missing required field 'PublicKey' in [Peer] section"},
      {"[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.0.0.1\n[Peer]\nPublicKey = " + kPeer,
       "missing required field 'Endpoint' in [Peer] section"},
      {profile("Jmin = 100\nJmax = 50"), "invalid junk packet size range: Jmin (100) > Jmax (50)"},
      {profile("H1 = 2"), "AWG header collision detected: H1 and H2 share identical value 0x00000002"},
  };
  // EXPECT rather than ASSERT, so one changed text does not hide the rows after it; the input is
  // printed because many rows share a line number.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

// A mistyped line may hold a private key, and error texts can end up in logs. So a line without
// "=" is never quoted, and a name is quoted only up to 32 bytes; a longer one is replaced by its
// length.
TEST(Ini, RefusalsNeverEchoALineOrALongKey) {
  const std::string hex_secret(64, 'a');
  // A key pasted without "=": the line is not shown.
  EXPECT_EQ(refusal(profile("PrivateKey " + hex_secret)), "line 4: invalid INI syntax: missing '='");
  // A Base64 key after a mistyped key name: the key text ends at the key's
  // own "=" padding and is not shown either.
  const std::string message = refusal(profile("PrivateKey " + kPrivate));
  // The name runs up to the first "=": "PrivateKey " is 11 bytes and the key without its padding
  // 43, which makes 54.
  EXPECT_EQ(message,
            "line 4: unrecognized configuration key <54 bytes, not shown> in section "
            "[Interface]");
  // Between brackets there is no split at "=", so the key counts with its padding, 44 bytes.
  EXPECT_EQ(refusal(profile("", "[" + kPrivate + "]")),
            "line 8: unrecognized section <44 bytes, not shown> in configuration");
  EXPECT_EQ(refusal(kPrivate + " = 1"),
            "line 1: directive <43 bytes, not shown> outside of any "
            "section in INI configuration");
  // These two names stand on either side of the limit: 32 bytes are shown, 33 are not.
  EXPECT_EQ(refusal(profile("Private_Key_32_characters_long_x = 1")),
            "line 4: unrecognized configuration key 'Private_Key_32_characters_long_x' in section "
            "[Interface]");
  EXPECT_EQ(refusal(profile("Private_Key_33_characters_long_xy = 1")),
            "line 4: unrecognized configuration key <33 bytes, not shown> in section [Interface]");
}

TEST(Ini, I1Grammar) {
  // These two parses must follow each other directly: the counter tag takes its number while
  // parsing, and another profile with a counter in between would make the difference larger than
  // 1. The second text also shows that tag names and hex digits may be in either case and that
  // spaces inside hex are skipped.
  const AwgConfig first = parsed(profile("I1 = <b 0xC0 FFEE><c><t><r 16>"));
  const AwgConfig second = parsed(profile("I1 = <B C0FFEE><C><T><R 16>"));
  ASSERT_TRUE(first.obfuscation.i1_packet && second.obfuscation.i1_packet);
  const std::vector<uint8_t>& a = *first.obfuscation.i1_packet;
  const std::vector<uint8_t>& b = *second.obfuscation.i1_packet;
  // Three bytes from the hex tag, four each for the counter and the time, and 16 random ones make
  // 27.
  ASSERT_EQ(a.size(), 3u + 4u + 4u + 16u);
  ASSERT_EQ(b.size(), a.size());
  EXPECT_EQ(hex_of(std::span(a).first(3)), "c0ffee");
  // The counter starts right after the three fixed bytes and is sent with its high byte first.
  const auto counter = [](const std::vector<uint8_t>& p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[4]} << 16 | uint32_t{p[5]} << 8 | p[6];
  };
  EXPECT_EQ(counter(b), counter(a) + 1);

  // The letter tag gives 5 letters and the digit tag 3 digits, without a separator: the space
  // between tags does not reach the packet.
  const AwgConfig chars = parsed(profile("I1 = <RC 5> <rd 3>"));
  const std::string text(chars.obfuscation.i1_packet->begin(), chars.obfuscation.i1_packet->end());
  ASSERT_EQ(text.size(), 8u);
  // The cast is needed because std::isalpha is undefined for a negative char.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(text[i]))) << text;
  for (int i = 5; i < 8; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
  // A value without tags is plain hex, with an optional 0x. The parsed profile is a temporary, but
  // it lives until the end of this statement, so reading its packet here is valid.
  EXPECT_EQ(hex_of(*parsed(profile("I1 = 0xAB CD")).obfuscation.i1_packet), "abcd");

  const struct {
    const char* line;
    const char* message;
  } refused[] = {
      {"I1 =", "line 4: empty I1 value"},
      {"I1 = 0x", "line 4: empty I1 hex value '0x'"},
      {"I1 = abc", "line 4: invalid I1 hex format 'abc': Odd number of digits"},
      {"I1 = abcg", "line 4: invalid I1 hex format 'abcg': Invalid character 'g' at position 3"},
      {"I1 = <r 0>", "line 4: empty or invalid I1 sequence '<r 0>'"},
      {"I1 = x<c>", "line 4: unexpected characters outside tags in I1: 'x<c>'"},
      {"I1 = <c> x", "line 4: unexpected characters outside tags in I1: 'x'"},
      {"I1 = <c", "line 4: unclosed '<' tag in I1: '<c'"},
      {"I1 = < >", "line 4: empty tag '<>' in I1"},
      {"I1 = <q>", "line 4: unrecognized I1 tag '<q>'"},
      {"I1 = <c5>", "line 4: unrecognized I1 tag '<c5>'"},
      {"I1 = <r>", "line 4: invalid random byte count in I1 tag '<r>'"},
      {"I1 = <r 1001>", "line 4: random byte count 1001 in I1 tag '<r 1001>' exceeds limit 1000"},
      {"I1 = <rc 1001>", "line 4: random char count 1001 in I1 tag '<rc 1001>' exceeds limit 1000"},
      {"I1 = <rc x>", "line 4: invalid random char count in I1 tag '<rc x>'"},
      {"I1 = <rd -1>", "line 4: invalid random digit count in I1 tag '<rd -1>'"},
      {"I1 = <RD 2000>", "line 4: random digit count 2000 in I1 tag '<RD 2000>' exceeds limit 1000"},
      {"I1 = <b>", "line 4: empty hex content in I1 tag '<b>'"},
      {"I1 = <b zz>", "line 4: invalid hex in I1 tag '<b zz>': Invalid character 'z' at position 0"},
  };
  for (const auto& c : refused) EXPECT_EQ(refusal(profile(c.line)), c.message) << c.line;
}

// The port is what follows the last colon, so an IPv6 address without brackets still works:
// "2001:db8::1:51820" gives port 51820. A plus sign before the port stays in the cleaned text
// while the number is 443.
TEST(Ini, EndpointGrammar) {
  const struct {
    const char* text;
    const char* cleaned;
    uint16_t port;
  } accepted[] = {
      {"2001:db8::1:51820", "2001:db8::1:51820", 51820},
      {" \"vpn.example:+443\" ", "vpn.example:+443", 443},
      {"[fe80::1]:65535", "[fe80::1]:65535", 65535},
      {"'h:1'", "h:1", 1},
      // Quotes and spaces in any mix and depth come off both ends at once.
      {"\"' \"h:2\" '\"", "h:2", 2},
      {"'\"h:3\"'", "h:3", 3},
      {" \" ' \" h.example:4 \"\" ", "h.example:4", 4},
  };
  for (const auto& c : accepted) {
    auto result = parse_endpoint(c.text);
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.error();
    EXPECT_EQ(result->text, c.cleaned);
    EXPECT_EQ(result->port, c.port);
    // The cleaned text cleans to itself.
    EXPECT_EQ(clean_value(result->text), result->text) << c.text;
  }
  // Quotes and spaces come off the outer ends only, so the space in "h: 80" stays and spoils the
  // port. 65536 is not read as a port, while "+0" is read and then refused for being 0, with a
  // different text.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"", "Endpoint is empty"},
      {"\"' '\"", "Endpoint is empty"},
      {"[2001:db8::1", "invalid IPv6 endpoint '[2001:db8::1': missing closing bracket ']'"},
      {"[ ]:80", "invalid IPv6 endpoint '[ ]:80': host cannot be empty"},
      {"[::1]80", "invalid IPv6 endpoint '[::1]80': expected ':' port after ']'"},
      {"[::1]:", "invalid Endpoint port '': must be an integer between 1 and 65535"},
      {"host", "invalid Endpoint format 'host': missing port separator ':'"},
      {":80", "invalid Endpoint ':80': host cannot be empty"},
      {"h:65536", "invalid Endpoint port '65536': must be an integer between 1 and 65535"},
      {"h: 80", "invalid Endpoint port ' 80': must be an integer between 1 and 65535"},
      {"h:+0", "invalid Endpoint port '+0': port 0 is not allowed"},
  };
  for (const auto& c : refused) {
    auto result = parse_endpoint(c.text);
    // Stops here on an accepted text, because reading the error of a successful result would have
    // no meaning.
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(Ini, LoadInstallsLogsAndDropsTheTunnel) {
  // Starts from a known installed profile. The generation is read after this call, so a change
  // caused by it is not counted as the effect of the load.
  awg_config().set(warp_preset_config());
  const uint64_t generation = tunnel_generation();
  {
    StderrCapture log;
    // An empty optional means success; otherwise it holds the error text. The name contains the
    // raw byte 1, and the escape ends before "net" because n is not a hex digit. Log and status
    // line must show it as four printable characters, so that a name cannot write control bytes
    // there.
    EXPECT_EQ(load_awg_config_ini(profile("Name = home\x01net\nJc = 2\nS2 = 7")), std::nullopt);
    EXPECT_EQ(log.lines(), Lines{"AWG config loaded from INI: profile='home\\x01net', "
                                 "endpoint=198.51.100.7:51820, ipv4=10.8.0.2, fallbacks=0, Jc=2, "
                                 "S1=0, S2=7, H1=1"});
  }
  const uint64_t loaded = tunnel_generation();
  // A new generation is how a load drops the tunnel that was built from the previous profile.
  EXPECT_GT(loaded, generation);
  // ka=Some(20) is the default keepalive, since the text sets none.
  EXPECT_EQ(awg_status_line(),
            "profile='home\\x01net' ep=198.51.100.7:51820 fallbacks=0 "
            "ipv4=10.8.0.2 jc=2 s1=0 s2=7 h1=1 ka=Some(20)");
  StderrCapture quiet;
  // A refused text must change nothing: the generation stays, so the running tunnel is kept, and
  // the profile with Jc = 2 remains installed.
  EXPECT_EQ(load_awg_config_ini(profile("Jc = 300")),
            "line 4: invalid Jc value 300: maximum allowed junk packet count is 128");
  EXPECT_EQ(tunnel_generation(), loaded);
  EXPECT_EQ(awg_config().get().obfuscation.jc, 2u);
}

}  // namespace
}  // namespace zelpor::awg
