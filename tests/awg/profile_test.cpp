// The AmneziaWG profile: the WARP preset, the WARP tests, validation and
// the field setters of the embedding interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "awg/io/status.h"
#include "awg/io/tunnel.h"
#include "awg/profile/ini_values.h"
#include "awg/profile/profile.h"
#include "awg/profile/warp.h"
#include "awg/rfc7748_keys.h"
#include "awg/test_bytes.h"
#include "support/stderr_capture.h"

namespace zelpor::awg {
namespace {

using Lines = std::vector<std::string>;
using test::base64_of;
using test::bytes_of;
using test::hex_of;
using zelpor::test::StderrCapture;

using test::kAlicePrivate;
using test::kAlicePublicHex;
using test::kBobPublic;
using test::kBobPublicHex;

class Profile : public ::testing::Test {
 protected:
  void SetUp() override { awg_config().set(warp_preset_config()); }
};

AwgConfigParams params(std::string endpoint, std::string private_key, std::string peer_key) {
  AwgConfigParams p;
  p.endpoint = std::move(endpoint);
  p.private_key = std::move(private_key);
  p.peer_public_key = std::move(peer_key);
  return p;
}

TEST_F(Profile, WarpPresetIsRecognisedAndHasNoPrivateKey) {
  const AwgConfig preset = warp_preset_config();
  EXPECT_EQ(preset.profile_name, "Cloudflare WARP");
  EXPECT_TRUE(is_warp_peer_key(preset.peer_public_key));
  EXPECT_TRUE(is_warp_endpoint_host(preset.endpoint));
  EXPECT_TRUE(is_warp_profile(preset));
  EXPECT_TRUE(preset.private_key.is_zero());
  EXPECT_EQ(preset.public_key, PublicKey{});
  EXPECT_EQ(format_ipv4(preset.ipv4_address), "172.16.0.2");
  EXPECT_EQ(preset.mtu, std::optional<uint16_t>(1280));
  EXPECT_EQ(preset.persistent_keepalive, std::optional<uint16_t>(20));
  EXPECT_EQ(preset.obfuscation, AwgObfuscation{});
  EXPECT_TRUE(preset.obfuscation.standard_headers());
  EXPECT_FALSE(preset.timers || preset.preshared_key || preset.ipv6_address);
  // A dial with the untouched preset stops at its credentials.
  EXPECT_EQ(check_credentials(preset, preset.endpoint),
            "[profile='Cloudflare WARP', stage='validate_credentials', endpoint='162.159.192.1:500'] "
            "AWG private key not configured");
  EXPECT_EQ(hex_of(warp_peer_public_key_bytes()),
            hex_of(bytes_of("6e65ce0be17517110c17d77288ad87e7fd5252dcc7d09b95a39d61db03df832a")));
}

TEST_F(Profile, WarpFallbackEndpointsAreTheClientDomainAndAddressesOfWarpsBlocks) {
  // Only names the service publishes are looked up at a failover: its client
  // domain on port 2408; every other entry is an address literal inside
  // WARP's blocks.
  const std::vector<std::string> fallbacks = warp_preset_config().fallback_endpoints;
  ASSERT_EQ(fallbacks.size(), 6u);
  const uint16_t ports[6] = {500, 2408, 4500, 4500, 4500, 500};
  for (std::size_t i = 0; i < fallbacks.size(); ++i) {
    auto parsed = parse_endpoint(fallbacks[i]);
    ASSERT_TRUE(parsed.ok()) << fallbacks[i];
    EXPECT_EQ(parsed->port, ports[i]) << fallbacks[i];
    const std::string host = fallbacks[i].substr(0, fallbacks[i].rfind(':'));
    EXPECT_EQ(parse_ipv4(host).has_value(), i != 1) << host;
    EXPECT_TRUE(is_warp_endpoint_host(fallbacks[i])) << fallbacks[i];
  }
  EXPECT_EQ(fallbacks[1], "engage." + std::string(kWarpHostNameStrings[0]) + ":2408");
}

TEST(WarpEndpointHost, BlocksPrefixAndHostNameStrings) {
  const struct {
    const char* endpoint;
    bool warp;
  } cases[] = {
      {"188.114.96.0:500", true},
      {"188.114.99.255:2408", true},
      {"188.114.95.1:500", false},
      {"188.114.100.1:500", false},
      {"162.159.192.1:4500", true},
      {"162.159.204.7:500", true},
      {"162.159.205.1:500", false},
      {"162.158.192.1:500", false},
      {"[2606:4700:d0::a29f:c001]:2408", true},
      {"[2606:4701::1]:500", false},
      {"[2606:4700::1", true},
      {"ENGAGE.CloudflareClient.COM:2408", true},
      {"x.example:500?cloudflare.com", true},
      {"one.one.one.one:500", false},
      {"198.51.100.7:51820", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_warp_endpoint_host(c.endpoint), c.warp) << c.endpoint;
}

TEST(ValidateAwgConfig, FirstBrokenLimitOrTheWarpWarning) {
  const auto with = [](auto edit) {
    AwgObfuscation o;
    edit(o);
    return o;
  };
  const struct {
    AwgObfuscation obfuscation;
    const char* error;
  } refused[] = {
      {with([](auto& o) { o.jc = 129; }), "AWG Jc=129 exceeds maximum allowable junk packet count (128)"},
      {with([](auto& o) {
         o.jmin = 60;
         o.jmax = 50;
       }),
       "AWG Jmin=60 cannot exceed Jmax=50"},
      {with([](auto& o) { o.jmax = 1281; }), "AWG Jmax=1281 exceeds standard MTU safety limit (1280 bytes)"},
      {with([](auto& o) { o.s1 = 1281; }),
       "AWG S1=1281 exceeds maximum allowable prefix padding (1280 bytes)"},
      {with([](auto& o) { o.s2 = 5000; }),
       "AWG S2=5000 exceeds maximum allowable prefix padding (1280 bytes)"},
      {with([](auto& o) { o.h4 = 0; }), "AWG custom message types H1, H2, H3, H4 must all be non-zero"},
      {with([](auto& o) {
         o.h1 = 7;
         o.h3 = 7;
       }),
       "AWG header collision detected: H1 and H3 share identical value 0x00000007"},
      {with([](auto& o) {
         o.h3 = 0xABCDEF01;
         o.h4 = 0xABCDEF01;
       }),
       "AWG header collision detected: H3 and H4 share identical value 0xabcdef01"},
      {with([](auto& o) {
         o.jc = 200;
         o.h1 = 0;
       }),
       "AWG Jc=200 exceeds maximum allowable junk packet count (128)"},
  };
  for (const auto& c : refused) {
    auto result = validate_awg_config(c.obfuscation, "198.51.100.7:51820");
    ASSERT_FALSE(result.ok()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // Junk and I1 never warn; custom headers warn only for a WARP endpoint.
  const AwgObfuscation junk = with([](auto& o) {
    o.jc = 128;
    o.jmin = 1280;
    o.jmax = 1280;
  });
  EXPECT_TRUE(validate_awg_config(junk, "162.159.192.1:500").value().empty());
  const AwgObfuscation custom = with([](auto& o) {
    o.h1 = 5;
    o.s2 = 9;
  });
  EXPECT_TRUE(validate_awg_config(custom, "198.51.100.7:51820").value().empty());
  EXPECT_EQ(validate_awg_config(custom, "engage.cloudflareclient.com:2408").value(),
            Lines{"Endpoint 'engage.cloudflareclient.com:2408' is a Cloudflare WARP Anycast peer. "
                  "Cloudflare WARP only supports standard WireGuard headers (H1=1..H4=4, S1=0, S2=0). "
                  "Custom AmneziaWG obfuscation headers (H1=5, H2=2, H3=3, H4=4) or non-zero padding "
                  "(S1=0, S2=9) are incompatible with Cloudflare WARP servers and should only be "
                  "directed to a dedicated AmneziaWG server."});
}

TEST_F(Profile, CustomPeerGetsItsOwnNameAndNoFallbacks) {
  AwgConfigParams p = params(" 198.51.100.7:51820 ", kAlicePrivate, kBobPublic);
  p.ipv4_address = "10.9.0.2";
  p.jc = 3;
  p.jmin = 10;
  p.jmax = 20;
  StderrCapture log;
  set_awg_config(p);
  EXPECT_EQ(log.lines(), Lines{"AWG config updated: profile='Custom AWG (198.51.100.7:51820)', "
                               "endpoint=198.51.100.7:51820, ipv4=10.9.0.2, fallbacks=0, Jc=3, S1=0, "
                               "H1..H4=(1, 2, 3, 4)"});
  const AwgConfig c = awg_config().get();
  EXPECT_EQ(c.endpoint, "198.51.100.7:51820");
  EXPECT_TRUE(c.fallback_endpoints.empty());
  EXPECT_EQ(hex_of(c.public_key), kAlicePublicHex);
  EXPECT_EQ(hex_of(c.peer_public_key), kBobPublicHex);
  EXPECT_EQ(c.obfuscation.jc, 3u);
  EXPECT_EQ(c.obfuscation.jmax, 20u);
  EXPECT_FALSE(is_warp_profile(c));
  EXPECT_EQ(awg_status_line(),
            "profile='Custom AWG (198.51.100.7:51820)' ep=198.51.100.7:51820 fallbacks=0 "
            "ipv4=10.9.0.2 jc=3 s1=0 s2=0 h1=1 ka=Some(20)");
}

TEST_F(Profile, EndpointInsideAWarpBlockMakesAWarpProfileWithItsWarnings) {
  AwgConfigParams p = params("162.159.195.9:2408", kAlicePrivate, kBobPublic);
  p.h1 = 5;
  StderrCapture log;
  set_awg_config(p);
  EXPECT_EQ(log.lines(),
            (Lines{
                "[WARN] set_awg_config: Cloudflare WARP peer specified without Reserved client_id "
                "(3 bytes).",
                "[WARN] AWG config validation: Endpoint '162.159.195.9:2408' is a Cloudflare WARP "
                "Anycast peer. Cloudflare WARP only supports standard WireGuard headers (H1=1..H4=4, "
                "S1=0, S2=0). Custom AmneziaWG obfuscation headers (H1=5, H2=2, H3=3, H4=4) or "
                "non-zero padding (S1=0, S2=0) are incompatible with Cloudflare WARP servers and "
                "should only be directed to a dedicated AmneziaWG server.",
                "AWG config updated: profile='Cloudflare WARP', endpoint=162.159.195.9:2408, "
                "ipv4=172.16.0.2, fallbacks=6, Jc=0, S1=0, H1..H4=(5, 2, 3, 4)",
            }));
  EXPECT_EQ(awg_config().get().fallback_endpoints, warp_fallback_endpoints());
}

TEST_F(Profile, ZeroHeadersStoreTheStandardOnesAndUnusableTextsChangeNothing) {
  set_awg_config(params("198.51.100.7:51820", kAlicePrivate, kBobPublic));
  AwgConfigParams p = params("  ", kAlicePrivate.substr(0, 43), "not base64");
  p.public_key = base64_of(std::vector<uint8_t>(31, 1));
  p.ipv4_address = "10.0.0.256";
  p.h1 = 9;
  StderrCapture quiet;
  set_awg_config(p);
  const AwgConfig c = awg_config().get();
  EXPECT_EQ(c.endpoint, "198.51.100.7:51820");
  EXPECT_EQ(hex_of(c.public_key), kAlicePublicHex);
  EXPECT_EQ(hex_of(c.peer_public_key), kBobPublicHex);
  EXPECT_EQ(format_ipv4(c.ipv4_address), "172.16.0.2");
  EXPECT_EQ(c.obfuscation.h1, 9u);
  EXPECT_EQ(c.obfuscation.h2, 2u);
  EXPECT_EQ(c.obfuscation.h3, 3u);
  EXPECT_EQ(c.obfuscation.h4, 4u);
}

TEST_F(Profile, AnExplicitPublicKeyWinsOverTheDerivedOne) {
  AwgConfigParams p = params("198.51.100.7:51820", kAlicePrivate, kBobPublic);
  p.public_key = kBobPublic;
  StderrCapture quiet;
  set_awg_config(p);
  EXPECT_EQ(hex_of(awg_config().get().public_key), kBobPublicHex);
}

TEST_F(Profile, ObfuscationOutsideTheLimitsKeepsThePreviousValues) {
  AwgConfigParams p = params("198.51.100.7:51820", kAlicePrivate, kBobPublic);
  p.jc = 4;
  {
    StderrCapture quiet;
    set_awg_config(p);
  }
  const struct {
    uint32_t jc, jmin, jmax, h1, h2;
    const char* warning;
  } cases[] = {
      {200, 0, 0, 0, 0, "AWG Jc=200 exceeds maximum allowable junk packet count (128)"},
      {1, 30, 20, 0, 0, "AWG Jmin=30 cannot exceed Jmax=20"},
      {1, 0, 0, 2, 0, "AWG header collision detected: H1 and H2 share identical value 0x00000002"},
  };
  for (const auto& c : cases) {
    AwgConfigParams bad = p;
    bad.jc = c.jc;
    bad.jmin = c.jmin;
    bad.jmax = c.jmax;
    bad.h1 = c.h1;
    bad.h2 = c.h2;
    StderrCapture log;
    set_awg_config(bad);
    const Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("[WARN] AWG config validation: ") + c.warning +
                            "; keeping the previous obfuscation values");
    EXPECT_EQ(lines[1],
              "AWG config updated: profile='Custom AWG (198.51.100.7:51820)', "
              "endpoint=198.51.100.7:51820, ipv4=172.16.0.2, fallbacks=0, Jc=4, S1=0, "
              "H1..H4=(1, 2, 3, 4)");
    EXPECT_EQ(awg_config().get().obfuscation.jc, 4u);
  }
}

TEST_F(Profile, PersistentKeepaliveIsNeverZero) {
  const struct {
    bool enabled;
    uint16_t seconds;
    const char* line;
    std::optional<uint16_t> stored;
  } cases[] = {
      {false, 25, "AWG persistent keepalive set to None", std::nullopt},
      {true, 25, "AWG persistent keepalive set to Some(25)", 25},
      {true, 0, "AWG persistent keepalive set to None", std::nullopt},
      {true, 65535, "AWG persistent keepalive set to Some(65535)", 65535},
  };
  for (const auto& c : cases) {
    StderrCapture log;
    set_awg_persistent_keepalive(c.enabled, c.seconds);
    EXPECT_EQ(log.lines(), Lines{c.line});
    EXPECT_EQ(awg_config().get().persistent_keepalive, c.stored);
  }
}

TEST_F(Profile, WarpPresetResetKeepsEndpointKeysAndAddresses) {
  AwgConfigParams p = params("198.51.100.7:51820", kAlicePrivate, kBobPublic);
  p.ipv4_address = "10.1.2.3";
  p.jc = 5;
  p.s1 = 40;
  p.h3 = 77;
  {
    StderrCapture quiet;
    set_awg_config(p);
    set_awg_persistent_keepalive(true, 33);
  }
  StderrCapture log;
  apply_warp_preset();
  EXPECT_EQ(log.lines(), Lines{"AWG: preset WARP mode applied (profile='Cloudflare WARP', Jc=0, "
                               "Jmin=0, Jmax=0, fallbacks=6)"});
  const AwgConfig c = awg_config().get();
  EXPECT_EQ(c.obfuscation, AwgObfuscation{});
  EXPECT_EQ(c.profile_name, "Cloudflare WARP");
  EXPECT_EQ(c.endpoint, "198.51.100.7:51820");
  EXPECT_EQ(hex_of(c.public_key), kAlicePublicHex);
  EXPECT_EQ(hex_of(c.peer_public_key), kBobPublicHex);
  EXPECT_EQ(format_ipv4(c.ipv4_address), "10.1.2.3");
  EXPECT_EQ(c.persistent_keepalive, std::optional<uint16_t>(33));
  EXPECT_FALSE(c.private_key.is_zero());
}

TEST_F(Profile, WritersOfPeerOrObfuscationDropTheRunningTunnel) {
  StderrCapture quiet;
  const uint64_t before = tunnel_generation();
  set_awg_config(params("", "", ""));
  const uint64_t updated = tunnel_generation();
  EXPECT_GT(updated, before);
  apply_warp_preset();
  const uint64_t preset = tunnel_generation();
  EXPECT_GT(preset, updated);
  set_awg_persistent_keepalive(true, 5);  // the running session's timer takes it up
  EXPECT_EQ(tunnel_generation(), preset);
}

}  // namespace
}  // namespace zelpor::awg
