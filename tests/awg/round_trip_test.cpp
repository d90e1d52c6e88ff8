// Handshake and transport round trips between the engine's dial and
// session and the test peer on loopback, for each obfuscation setting and
// for a peer under load that hands out a cookie first.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "awg/io/status.h"
#include "awg/ip_udp.h"
#include "awg/responder.h"
#include "awg/test_bytes.h"
#include "awg/tunnel_support.h"
#include "awg/wire_profiles.h"
#include "core/byte_order.h"

namespace zelpor::awg {
namespace {

using test::hex_of;

struct RoundTrip {
  std::string name;
  std::function<void(AwgConfig&, peer::ResponderSettings&)> set_up;
  std::function<void(const peer::Journal&, const AwgStatusSnapshot&)> check;
};

const std::array<uint8_t, 3> kReserved{0xAA, 0xBB, 0xCC};

std::vector<RoundTrip> round_trips() {
  return {
      {"neutral", [](AwgConfig&, peer::ResponderSettings&) {},
       [](const peer::Journal& j, const AwgStatusSnapshot&) {
         EXPECT_TRUE(j.preamble.empty());
         EXPECT_EQ(j.initiations.at(0).size(), 148u);
         EXPECT_EQ(hex_of(std::span(j.initiations.at(0)).first(4)), "01000000");
       }},
      {"S1/S2 prefixes",
       [](AwgConfig& c, peer::ResponderSettings& r) {
         c.obfuscation.s1 = r.initiation_prefix = 8;
         c.obfuscation.s2 = r.response_prefix = 16;
       },
       [](const peer::Journal& j, const AwgStatusSnapshot&) { EXPECT_EQ(j.initiations.at(0).size(), 156u); }},
      {"H1..H4",
       [](AwgConfig& c, peer::ResponderSettings& r) {
         c.obfuscation.h1 = r.h1 = 0x1A2B3C4D;
         c.obfuscation.h2 = r.h2 = 0x55;
         c.obfuscation.h3 = r.h3 = 0x66;
         c.obfuscation.h4 = r.h4 = 0x77;
       },
       [](const peer::Journal& j, const AwgStatusSnapshot&) {
         EXPECT_EQ(hex_of(std::span(j.initiations.at(0)).first(4)), "4d3c2b1a");
         EXPECT_EQ(core::load_le32(j.transport.at(0).data()), 0x77u);
       }},
      {"reserved bytes",
       [](AwgConfig& c, peer::ResponderSettings& r) {
         c.obfuscation.h1 = r.h1 = 0x105;
         c.obfuscation.reserved = r.reserved = kReserved;
       },
       [](const peer::Journal& j, const AwgStatusSnapshot&) {
         EXPECT_EQ(hex_of(std::span(j.initiations.at(0)).first(4)), "05aabbcc");
       }},
      {"junk",
       [](AwgConfig& c, peer::ResponderSettings&) {
         c.obfuscation.jc = 3;
         c.obfuscation.jmin = 10;
         c.obfuscation.jmax = 50;
       },
       [](const peer::Journal& j, const AwgStatusSnapshot&) {
         ASSERT_EQ(j.preamble.size(), 3u);
         for (const auto& junk : j.preamble) {
           EXPECT_GE(junk.size(), 10u);
           EXPECT_LE(junk.size(), 50u);
         }
       }},
      {"I1",
       [](AwgConfig& c, peer::ResponderSettings&) {
         c.obfuscation.i1_packet = test::bytes_of("c0ffee0001020304");
       },
       [](const peer::Journal& j, const AwgStatusSnapshot&) {
         ASSERT_EQ(j.preamble.size(), 1u);
         EXPECT_EQ(hex_of(j.preamble[0]), "c0ffee0001020304");
       }},
      {"junk, then I1",
       [](AwgConfig& c, peer::ResponderSettings&) {
         c.obfuscation.jc = 2;
         c.obfuscation.jmin = c.obfuscation.jmax = 100;
         c.obfuscation.i1_packet = test::bytes_of("abcd");
       },
       [](const peer::Journal& j, const AwgStatusSnapshot&) {
         ASSERT_EQ(j.preamble.size(), 3u);
         EXPECT_EQ(j.preamble[0].size(), 100u);
         EXPECT_EQ(j.preamble[1].size(), 100u);
         EXPECT_EQ(hex_of(j.preamble[2]), "abcd");
       }},
      {"trailers",
       [](AwgConfig& c, peer::ResponderSettings& r) {
         c.obfuscation.random_trailers = r.random_trailers = true;
       },
       [](const peer::Journal& j, const AwgStatusSnapshot&) {
         EXPECT_GE(j.initiations.at(0).size(), 164u);
         EXPECT_LE(j.initiations.at(0).size(), 196u);
         const auto& data = j.transport.back();  // the UDP packet, 8..32 bytes padded
         EXPECT_GE(data.size(), j.packets.back().size() + 32 + 8);
       }},
      {"content padding",
       [](AwgConfig& c, peer::ResponderSettings&) {
         c.obfuscation.content_padding_min = 16;
         c.obfuscation.content_padding_max = 64;
       },
       [](const peer::Journal& j, const AwgStatusSnapshot&) {
         const std::size_t n = j.transport.back().size() - 32;
         EXPECT_GE(n, j.packets.back().size() + 16);
         EXPECT_LE(n, j.packets.back().size() + 64);
       }},
      {"cookie reply", [](AwgConfig&, peer::ResponderSettings& r) { r.under_load = true; },
       [](const peer::Journal& j, const AwgStatusSnapshot& counters) {
         EXPECT_EQ(j.cookie_replies, 1u);
         EXPECT_EQ(j.responses, 1u);
         EXPECT_EQ(counters.init_sent, 2u);  // the same handshake again, with its MAC2
         EXPECT_EQ(counters.resp_received, 2u);
       }},
      {"cookie reply behind prefixes",
       [](AwgConfig& c, peer::ResponderSettings& r) {
         r.under_load = true;
         c.obfuscation.s1 = r.initiation_prefix = 8;
         c.obfuscation.s2 = r.response_prefix = 16;
       },
       [](const peer::Journal& j, const AwgStatusSnapshot&) {
         EXPECT_EQ(j.cookie_replies, 1u);
         EXPECT_EQ(j.responses, 1u);
       }},
      // A WARP host with the client_id bytes gets standard framing: no
      // prefixes, response type 2 and cookie type 3, whatever the profile
      // says; the MAC2 rewrite follows the same rule.
      {"WARP framing",
       [](AwgConfig& c, peer::ResponderSettings& r) {
         c.endpoint = "engage.cloudflareclient.com.test:2408";  // a WARP host name on loopback
         c.obfuscation.reserved = r.reserved = kReserved;
         c.obfuscation.s1 = 8;
         c.obfuscation.s2 = 16;
         c.obfuscation.h2 = 7;
         c.obfuscation.h3 = 9;
         r.under_load = true;
       },
       [](const peer::Journal& j, const AwgStatusSnapshot& counters) {
         EXPECT_EQ(j.cookie_replies, 1u);
         EXPECT_EQ(counters.resp_received, 2u);
         EXPECT_EQ(hex_of(std::span(j.initiations.at(0)).first(4)), "01aabbcc");
         EXPECT_EQ(j.initiations.at(0).size(), 148u);
       }},
  };
}

TEST(RoundTrip, EachObfuscationSettingAgainstTheTestPeer) {
  for (const RoundTrip& trip : round_trips()) {
    SCOPED_TRACE(trip.name);
    peer::ResponderSettings settings;
    settings.private_key = peer::random_private_key();
    AwgConfig config = test::client_profile(peer::x25519_base(settings.private_key));
    std::copy_n(config.public_key.begin(), 32, settings.initiator_public_key.begin());
    trip.set_up(config, settings);
    peer::UdpResponder responder(settings);
    const std::string host = config.endpoint.substr(0, config.endpoint.rfind(':'));
    config.endpoint = host + ":" + std::to_string(responder.port());
    reset_awg_status_counters();

    auto dialled = test::dial(config);
    ASSERT_TRUE(dialled.ok()) << dialled.error();
    const auto session = dialled.value();
    auto flow = open_flow(session, "echo");
    ASSERT_EQ(flow->local_port(), 40000);
    // A keepalive confirms the keypair first.
    ASSERT_TRUE(test::run(session->send_datagram(build_keepalive_packet(*session->peer).value())).ok());
    const test::UdpDatagram ping{
        {10, 9, 0, 2}, 40000, {10, 9, 0, 1}, 7777, std::vector<uint8_t>(trip.name.begin(), trip.name.end())};
    const auto packet = test::build_ipv4_udp(ping);
    ASSERT_FALSE(test::send_packet(session, packet));
    const auto echoed = test::next_packet(*flow);
    ASSERT_TRUE(echoed);
    const auto udp = test::parse_ipv4_udp(*echoed);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->payload, ping.payload);
    EXPECT_EQ(udp->destination_port, 40000);
    EXPECT_EQ(udp->source_port, 7777);

    const auto journal = responder.journal();
    ASSERT_EQ(journal.packets.size(), 2u);
    EXPECT_TRUE(journal.packets[0].empty());
    EXPECT_EQ(journal.packets[1], packet);
    EXPECT_TRUE(journal.refusals.empty()) << journal.refusals.front();
    trip.check(journal, awg_status_snapshot());
    flow.reset();
    cancel_session(*session);
  }
}

}  // namespace
}  // namespace zelpor::awg
