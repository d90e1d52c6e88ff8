// The one framing rule: which prefixes, header bytes and message types a
// profile's handshake and transport datagrams use, WARP peers included.
#include <gtest/gtest.h>

#include <string>

#include "awg/profile/warp.h"
#include "awg/protocol/framing.h"
#include "awg/test_bytes.h"
#include "awg/wire_profiles.h"

namespace zelpor::awg {
namespace {

// Runs framing() over a table of client profiles and compares the result with what each row
// expects. A row gives the choice of peer key, the endpoint, the reserved bytes and h1 to h4; the
// loop turns it into an AwgConfig and asks for its framing once. Two outcomes are set against each
// other: standard framing, with no prefixes and types 2 and 3, and the profile's own prefixes and
// types. Standard framing is expected where h1 is 1 and either the WARP key is used or a WARP host
// name or address comes with reserved bytes.
struct FramingCase {
  std::string name;
  bool warp_key;
  std::string endpoint;
  std::optional<std::array<uint8_t, 3>> reserved;
  uint32_t h1, h2, h3, h4;
  bool standard;
  std::size_t initiation_prefix, response_prefix;
  // In the standard rows these are 2 and 3 whatever h2 and h3 hold; in the other rows they equal
  // h2 and h3.
  uint32_t response_type, cookie_type;
  // Hex of the four header bytes as sent. h1 goes low byte first, so 0x11223344 gives 44332211;
  // reserved bytes 1, 2, 3 replace the last three, giving 44010203.
  std::string header;
};

TEST(Framing, PrefixesHeaderAndTypesByProfile) {
  const std::array<uint8_t, 3> r{1, 2, 3};
  const FramingCase cases[] = {
      {"custom peer, own values", false, "203.0.113.5:51820", {}, 5, 6, 7, 8, false, 8, 16, 6, 7, "05000000"},
      {"custom peer, a header of four bytes",
       false,
       "203.0.113.5:51820",
       {},
       0x11223344,
       6,
       7,
       8,
       false,
       8,
       16,
       6,
       7,
       "44332211"},
      {"reserved bytes take the upper header bytes", false, "203.0.113.5:51820", r, 0x11223344, 6, 7, 8,
       false, 8, 16, 6, 7, "44010203"},
      {"WARP key with h1 = 1: standard, whatever S1/S2/H2/H3",
       true,
       "203.0.113.5:51820",
       {},
       1,
       7,
       9,
       4,
       true,
       0,
       0,
       2,
       3,
       "01000000"},
      {"WARP key with reserved bytes", true, "162.159.192.1:500", r, 1, 2, 3, 4, true, 0, 0, 2, 3,
       "01010203"},
      {"WARP key with h1 = 5: the profile's framing",
       true,
       "162.159.192.1:500",
       {},
       5,
       6,
       7,
       8,
       false,
       8,
       16,
       6,
       7,
       "05000000"},
      {"WARP host name with reserved bytes and h1 = 1", false, "engage.cloudflareclient.com:2408", r, 1, 7, 9,
       4, true, 0, 0, 2, 3, "01010203"},
      {"WARP address with reserved bytes and h1 = 1", false, "162.159.192.1:500", r, 1, 7, 9, 4, true, 0, 0,
       2, 3, "01010203"},
      {"WARP host name without reserved bytes",
       false,
       "engage.cloudflareclient.com:2408",
       {},
       1,
       7,
       9,
       4,
       false,
       8,
       16,
       7,
       9,
       "01000000"},
      {"WARP host name with reserved bytes and h1 = 2", false, "engage.cloudflareclient.com:2408", r, 2, 7, 9,
       4, false, 8, 16, 7, 9, "02010203"},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 32> peer{};
    // Makes a key that is not the WARP peer's; the copy below overwrites all 32 bytes where the
    // row asks for the WARP key.
    peer[0] = 9;
    if (c.warp_key) std::copy_n(warp_peer_public_key_bytes().begin(), 32, peer.begin());
    AwgConfig config = test::client_profile(peer, c.endpoint);
    // S1 and S2 differ from each other and from 0, so a swapped or dropped prefix shows in the
    // prefix checks.
    config.obfuscation.s1 = 8;
    config.obfuscation.s2 = 16;
    config.obfuscation.h1 = c.h1;
    config.obfuscation.h2 = c.h2;
    config.obfuscation.h3 = c.h3;
    config.obfuscation.h4 = c.h4;
    config.obfuscation.reserved = c.reserved;
    const Framing f = framing(config);
    EXPECT_EQ(f.standard_wireguard, c.standard);
    EXPECT_EQ(f.initiation_prefix, c.initiation_prefix);
    EXPECT_EQ(f.response_prefix, c.response_prefix);
    EXPECT_EQ(f.response_type, c.response_type);
    EXPECT_EQ(f.cookie_type, c.cookie_type);
    EXPECT_EQ(f.transport_type, c.h4);  // transport data always uses h4, without prefix
    EXPECT_EQ(test::hex_of(f.initiation_header), c.header);
  }
}

}  // namespace
}  // namespace zelpor::awg
