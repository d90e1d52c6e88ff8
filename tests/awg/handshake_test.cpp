// Handshake message layouts and checks: initiation sizes, header bytes,
// TAI64N, MAC1/MAC2, response and cookie reply refusals, cookie freshness.
// Responses and cookie replies come from the test peer, which computes
// everything with OpenSSL and libsodium.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/random.h"
#include "awg/profile/warp.h"
#include "awg/protocol/handshake.h"
#include "awg/reference_crypto.h"
#include "awg/responder.h"
#include "awg/test_bytes.h"
#include "awg/wire_profiles.h"
#include "support/stderr_capture.h"

namespace zelpor::awg {
namespace {

using test::hex_of;

// Builds initiations from a client profile, hands them to a test responder and checks what the
// client side accepts of the answers. peer_and_profile() gives both ends matching keys,
// initiation() makes the pending state, answer_of() carries its packet to the responder, and
// refusal() turns consume_response() into one comparable string. A pending initiation must stay
// with its answer, because its index and MAC1 are needed to check what comes back. Counted after
// any prefix, an initiation is 148 bytes with MAC1 at 116 and MAC2 at 132; a response is 92 bytes
// with MAC1 at 60.
constexpr std::array<uint8_t, 6> kSource{127, 0, 0, 1, 0x9c, 0x40};

// A peer with a fresh key and a client profile for it.
struct PeerAndProfile {
  // The responder's half. It must agree with the client's half in config: a test that sets s2 = 16
  // there also sets response_prefix = 16 here.
  peer::ResponderSettings settings;
  AwgConfig config;
};

// Ties the two ends together: the client profile gets the public key derived from the responder's
// random private key, and the responder gets the profile's own public key as the initiator it
// expects.
PeerAndProfile peer_and_profile() {
  PeerAndProfile p;
  p.settings.private_key = peer::random_private_key();
  p.config = test::client_profile(peer::x25519_base(p.settings.private_key));
  std::copy_n(p.config.public_key.begin(), 32, p.settings.initiator_public_key.begin());
  return p;
}

PendingInitiation initiation(const AwgConfig& config, uint32_t index = 0x1234,
                             const std::optional<Cookie>& cookie = std::nullopt) {
  auto pending = create_initiation(config, index, cookie);
  EXPECT_TRUE(pending.ok());
  return std::move(pending).value();
}

// Expects exactly one answer. With none it returns an empty vector instead of calling front() on
// an empty list, so the caller's size check fails cleanly.
std::vector<uint8_t> answer_of(peer::Responder& responder, const PendingInitiation& pending) {
  auto answers = responder.receive(pending.packet, kSource);
  EXPECT_EQ(answers.size(), 1u);
  return answers.empty() ? std::vector<uint8_t>{} : answers.front();
}

// Takes the pending initiation by const reference, so one initiation can be tried against many
// altered copies of its response.
std::string refusal(const PendingInitiation& pending, const AwgConfig& config,
                    std::span<const uint8_t> datagram) {
  auto keys = consume_response(pending, config, datagram);
  return keys ? "accepted" : keys.error();
}

TEST(Initiation, SizesWithPrefixTrailerAndTheWarpPeer) {
  auto [settings, config] = peer_and_profile();
  EXPECT_EQ(initiation(config).packet.size(), 148u);
  config.obfuscation.s1 = 8;
  EXPECT_EQ(initiation(config).packet.size(), 156u);

  // With the 8-byte prefix the packet is 156 bytes before the trailer, so the bounds 172 and 204
  // allow trailers of 16 to 48 bytes. That is 33 possible lengths, of which 300 draws must show at
  // least 20.
  config.obfuscation.random_trailers = true;
  std::set<std::size_t> sizes;
  for (int i = 0; i < 300; ++i) sizes.insert(initiation(config).packet.size());
  EXPECT_GE(*sizes.begin(), 172u);
  EXPECT_LE(*sizes.rbegin(), 204u);
  EXPECT_GE(sizes.size(), 20u);  // the trailer length is drawn, not fixed

  // Trailers go off again so that the last size is exact. s1 is still 8 here, so 148 bytes means
  // the prefix was left out, not that none was configured.
  config.obfuscation.random_trailers = false;
  std::copy_n(warp_peer_public_key_bytes().begin(), 32, config.peer_public_key.begin());
  config.obfuscation.reserved = std::array<uint8_t, 3>{1, 2, 3};
  EXPECT_EQ(initiation(config).packet.size(), 148u);  // no prefix for the WARP peer
}

// With s1 = 5 the header sits at bytes 5 to 8 and the sender index at 9 to 12. Both are
// little-endian: index 0xA1B2C3D4 appears as d4c3b2a1. With reserved bytes only the low byte of h1
// survives, so 0x44 and 0x11223344 give the same header.
TEST(Initiation, HeaderBytesWithAndWithoutReservedBytes) {
  auto [settings, config] = peer_and_profile();
  config.obfuscation.s1 = 5;
  const struct {
    uint32_t h1;
    std::optional<std::array<uint8_t, 3>> reserved;
    std::string header;
  } cases[] = {
      {1, std::array<uint8_t, 3>{1, 2, 3}, "01010203"},
      {0x44, std::array<uint8_t, 3>{1, 2, 3}, "44010203"},
      {0x11223344, std::array<uint8_t, 3>{1, 2, 3}, "44010203"},
      {0x11223344, std::nullopt, "44332211"},
      {1, std::nullopt, "01000000"},
  };
  for (const auto& c : cases) {
    config.obfuscation.h1 = c.h1;
    config.obfuscation.reserved = c.reserved;
    const auto packet = initiation(config, 0xA1B2C3D4).packet;
    EXPECT_EQ(hex_of(std::span(packet).subspan(5, 4)), c.header) << c.h1;
    EXPECT_EQ(hex_of(std::span(packet).subspan(9, 4)), "d4c3b2a1");  // sender index
  }
}

TEST(Initiation, WarpPeerWithoutReservedBytesWarnsOncePerInitiation) {
  auto [settings, config] = peer_and_profile();
  std::copy_n(warp_peer_public_key_bytes().begin(), 32, config.peer_public_key.begin());
  // The capture must start before the first initiation. Its lines are compared as a whole list, so
  // a warning given once per process, or an extra line, fails the test.
  zelpor::test::StderrCapture captured;
  const auto first = initiation(config);
  initiation(config);
  const std::string warning =
      "[WARN] create_initiation: Cloudflare WARP profile missing reserved client_id (3 bytes) in "
      "handshake initiation header";
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{warning, warning}));
  EXPECT_EQ(hex_of(std::span(first.packet).first(4)), "01000000");
}

TEST(Initiation, Tai64nTimestamps) {
  using namespace std::chrono;
  // The eight bytes of seconds hold 2^62 plus the Unix time plus 10, so the epoch itself reads
  // 400000000000000a; four bytes of nanoseconds follow.
  EXPECT_EQ(hex_of(tai64n(system_clock::time_point{})), "400000000000000a00000000");
  // A clock set before 1970 is held at the epoch instead of wrapping to a huge number of seconds.
  EXPECT_EQ(hex_of(tai64n(system_clock::time_point{} - seconds(5))), "400000000000000a00000000");
  const auto t = system_clock::time_point{} +
                 duration_cast<system_clock::duration>(seconds(0x01020304) + nanoseconds(999999999));
  // 0x01020304 + 10 is 0x0102030e, and 999999999 nanoseconds is 0x3b9ac9ff, the largest fraction a
  // second can have.
  EXPECT_EQ(hex_of(tai64n(t)), "400000000102030e3b9ac9ff");
}

TEST(Initiation, MacsMatchAnIndependentBlake2sAndMac2FollowsTheCookie) {
  auto [settings, config] = peer_and_profile();
  config.obfuscation.s1 = 3;
  config.obfuscation.random_trailers = true;
  const Cookie cookie{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // MAC1 is keyed with a hash of the label and the receiver's public key, here the peer's; for a
  // response the receiver is the client, so the tests below use config.public_key.
  const auto mac1_key = peer::hash(peer::as_bytes("mac1----"), config.peer_public_key);

  auto plain = initiation(config);
  // Skips the 3-byte prefix. Neither MAC covers it or the random trailer: MAC1 covers the first
  // 116 message bytes, MAC2 the first 132, MAC1 included.
  std::span<const uint8_t> m = std::span(plain.packet).subspan(3);
  EXPECT_EQ(hex_of(m.subspan(116, 16)), hex_of(peer::mac(mac1_key, m.first(116))));
  EXPECT_EQ(hex_of(plain.mac1), hex_of(m.subspan(116, 16)));
  // Without a cookie the 16 bytes of MAC2 are sent as zeros.
  EXPECT_EQ(hex_of(m.subspan(132, 16)), std::string(32, '0'));

  const auto with_cookie = initiation(config, 7, cookie);
  m = std::span(with_cookie.packet).subspan(3);
  EXPECT_EQ(hex_of(m.subspan(132, 16)), hex_of(peer::mac(cookie, m.first(132))));

  config.obfuscation.disable_cookies = true;
  // The cookie is passed in but must be ignored while disable_cookies is set, which leaves MAC2
  // zero.
  auto disabled = initiation(config, 7, cookie);
  m = std::span(disabled.packet).subspan(3);
  EXPECT_EQ(hex_of(m.subspan(132, 16)), std::string(32, '0'));
  // The rewrite itself does not look at the switch; the trailer stays.
  const std::vector<uint8_t> trailer(m.begin() + 148, m.end());
  // Rewrites the packet in place; m still views the same bytes, so the checks below see the new
  // MAC2 and the untouched trailer.
  ASSERT_TRUE(set_initiation_mac2(disabled.packet, 3, cookie).ok());
  EXPECT_EQ(hex_of(m.subspan(132, 16)), hex_of(peer::mac(cookie, m.first(132))));
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 148, m.end()), trailer);

  // One byte short: the 3-byte prefix and the 148-byte message need 151.
  std::vector<uint8_t> short_packet(150);
  auto refused = set_initiation_mac2(short_packet, 3, cookie);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Initiation packet too short for MAC2: 150 bytes (expected >= 151)");
}

TEST(Response, LengthTypeIndexAndMacChecks) {
  auto [settings, config] = peer_and_profile();
  config.mtu = 1400;
  peer::Responder responder(settings);
  const auto pending = initiation(config, 0x1234);
  const auto response = answer_of(responder, pending);
  ASSERT_EQ(response.size(), 92u);

  auto keys = consume_response(pending, config, response);
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ((*keys)->local_index, 0x1234u);
  EXPECT_EQ((*keys)->peer_index, 0x52000001u);
  EXPECT_TRUE((*keys)->is_initiator);
  EXPECT_EQ((*keys)->mtu, 1400u);
  EXPECT_EQ((*keys)->obfuscation, config.obfuscation);

  // Bytes after the 92 of the message are ignored, while one byte fewer is refused before anything
  // else is looked at.
  auto longer = response;
  longer.insert(longer.end(), {1, 2, 3, 4, 5});
  EXPECT_EQ(refusal(pending, config, longer), "accepted");
  EXPECT_EQ(refusal(pending, config, std::span(response).first(91)),
            "AWG response too short: 91 bytes (expected >= 92)");

  auto wrong_mac2 = response;
  // Byte 80 lies in MAC2, which starts at 76. The client does not check MAC2 of a response, so the
  // change goes unnoticed.
  wrong_mac2[80] ^= 1;
  EXPECT_EQ(refusal(pending, config, wrong_mac2), "accepted");
  auto wrong_mac1 = response;
  // Byte 65 lies in MAC1, which covers the first 60 bytes and fills 60 to 75.
  wrong_mac1[65] ^= 1;
  EXPECT_EQ(refusal(pending, config, wrong_mac1), "AWG response MAC1 verification failed");

  // The encrypted nothing altered under a MAC1 that still checks out.
  auto forged = response;
  // Byte 50 lies in the encrypted part, bytes 44 to 59. MAC1 is then computed anew so that the
  // refusal has to come from decryption, whose error text is "Unspecified".
  forged[50] ^= 1;
  const auto mac1 =
      peer::mac(peer::hash(peer::as_bytes("mac1----"), config.public_key), std::span(forged).first(60));
  std::copy(mac1.begin(), mac1.end(), forged.begin() + 60);
  EXPECT_EQ(refusal(pending, config, forged), "Unspecified");

  // Same keys, so MAC1 still matches, but the response names index 0x1234 (4660) and this
  // initiation has 0x5678 (22136).
  const auto other = initiation(config, 0x5678);
  EXPECT_EQ(refusal(other, config, response), "AWG receiver index mismatch: got 4660, expected local 22136");
}

TEST(Response, TypeIsComparedWholeAndThePrefixIsSkipped) {
  auto [settings, config] = peer_and_profile();
  // 0x102 shares its low byte with the type 2 that the peer sends; comparing that byte alone would
  // accept the response.
  config.obfuscation.h2 = 0x102;
  peer::Responder responder(settings);  // answers with type 2
  const auto pending = initiation(config);
  EXPECT_EQ(refusal(pending, config, answer_of(responder, pending)),
            "AWG response message type mismatch: 2 (expected H2=258)");

  config.obfuscation.h2 = 2;
  config.obfuscation.s2 = 16;
  settings.response_prefix = 16;
  peer::Responder prefixed(settings);
  // A fresh initiation for the new responder. The response grows by its 16-byte prefix to 108
  // bytes, and the shortest accepted length grows with it.
  const auto again = initiation(config);
  const auto response = answer_of(prefixed, again);
  ASSERT_EQ(response.size(), 108u);
  EXPECT_EQ(refusal(again, config, response), "accepted");
  EXPECT_EQ(refusal(again, config, std::span(response).first(107)),
            "AWG response too short: 107 bytes (expected >= 108)");
}

TEST(CookieTable, ACookieCountsForFewerThan120Seconds) {
  using namespace std::chrono;
  // The time is passed into each call, so the test steps to the exact limit without sleeping:
  // 119.999 seconds still counts, 120 does not.
  CookieTable table;
  const PublicKey peer{7};
  const Cookie cookie{42};
  const auto stored = steady_clock::now();
  EXPECT_FALSE(table.lookup(peer, stored));
  table.store(peer, cookie, stored);
  EXPECT_EQ(table.lookup(peer, stored + seconds(119)), cookie);
  EXPECT_EQ(table.lookup(peer, stored + milliseconds(119999)), cookie);
  EXPECT_FALSE(table.lookup(peer, stored + seconds(120)));
  EXPECT_FALSE(table.lookup(PublicKey{8}, stored));

  const Cookie newer{43};
  // A second store replaces the expired cookie and restarts its age: 239 seconds after the first
  // store is 119 after this one.
  table.store(peer, newer, stored + seconds(120));
  EXPECT_EQ(table.lookup(peer, stored + seconds(239)), newer);
}

TEST(CookieTable, TheNextInitiationCarriesTheStoredCookie) {
  auto [settings, config] = peer_and_profile();
  const Cookie cookie{9, 8, 7};
  // Goes through the free functions, whose store outlives this call; the peer's random key keeps
  // the entry apart from those of other peers.
  store_cookie(config.peer_public_key, cookie);
  EXPECT_EQ(lookup_cookie(config.peer_public_key), cookie);
  auto pending = create_initiation_with_cookie(config, 1);
  ASSERT_TRUE(pending.ok());
  const auto m = std::span(pending->packet);
  EXPECT_EQ(hex_of(m.subspan(132, 16)), hex_of(peer::mac(cookie, m.first(132))));
}

TEST(CookieReply, OpensAndItsCookieWinsTheResponse) {
  auto [settings, config] = peer_and_profile();
  settings.under_load = true;
  peer::Responder responder(settings);
  auto pending = initiation(config, 0x1234);
  const auto reply = answer_of(responder, pending);
  ASSERT_EQ(reply.size(), 64u);

  auto longer = reply;
  longer.resize(80, 0xEE);
  // The 16 bytes of 0xEE after the reply must be ignored. The MAC1 of the very initiation that was
  // answered is needed to open it.
  auto cookie = consume_cookie_reply(config.peer_public_key, 3, 0x1234, pending.mac1, longer);
  ASSERT_TRUE(cookie.ok()) << cookie.error();
  // Only MAC2 of the same packet changes, so the pending state still fits the response that the
  // second attempt receives.
  ASSERT_TRUE(set_initiation_mac2(pending.packet, 0, *cookie).ok());
  const auto response = answer_of(responder, pending);
  ASSERT_EQ(response.size(), 92u);  // a response now, not another cookie reply
  EXPECT_EQ(refusal(pending, config, response), "accepted");
}

TEST(CookieReply, Refusals) {
  auto [settings, config] = peer_and_profile();
  settings.under_load = true;
  peer::Responder responder(settings);
  const auto pending = initiation(config, 0x1234);
  const auto reply = answer_of(responder, pending);
  // Each call below spoils one input and leaves the rest valid, so the text shows which check
  // refused: length, type, index or decryption.
  const auto refused = [&](uint32_t type, uint32_t index, const Mac& mac1,
                           std::span<const uint8_t> datagram) {
    auto cookie = consume_cookie_reply(config.peer_public_key, type, index, mac1, datagram);
    return cookie ? std::string("accepted") : cookie.error();
  };
  EXPECT_EQ(refused(3, 0x1234, pending.mac1, std::span(reply).first(63)),
            "Cookie reply too short: 63 bytes (expected >= 64)");
  EXPECT_EQ(refused(9, 0x1234, pending.mac1, reply),
            "Cookie reply message type mismatch: got 3, expected H3=9");
  EXPECT_EQ(refused(3, 0xabcd, pending.mac1, reply),
            "Cookie reply receiver index mismatch: got 0x00001234, expected 0x0000abcd");
  Mac other_mac1 = pending.mac1;
  other_mac1[0] ^= 1;
  // The reply is bound to the MAC1 it answers, so one changed bit there makes decryption fail
  // although the datagram is intact.
  EXPECT_EQ(refused(3, 0x1234, other_mac1, reply), "Unspecified");
  auto tampered = reply;
  // Byte 40 lies in the encrypted cookie, which follows the 8 header bytes and the 24-byte nonce.
  tampered[40] ^= 1;
  EXPECT_EQ(refused(3, 0x1234, pending.mac1, tampered), "Unspecified");
}

}  // namespace
}  // namespace zelpor::awg
