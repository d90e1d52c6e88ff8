#include "socks5/udp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelpor::socks5 {
namespace {

namespace ip = boost::asio::ip;

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

const auto kV4Source = ip::make_address_v4("10.0.0.2");
const auto kV4Destination = ip::make_address_v4("192.0.2.7");
const auto kV6Source = ip::make_address_v6("fd00::2");
const auto kV6Destination = ip::make_address_v6("2001:db8::7");

// Packets computed apart from the engine, from the header layouts and the
// Internet checksum's definition. Odd payload lengths pad the checksum's
// last word; the "sum 0xFFFF" payloads make the UDP sum 0xFFFF, whose
// complement 0 goes on the wire as 0xFFFF; the "second carry" payloads make
// a sum of 0x2FFFE, whose first fold 0xFFFE + 2 carries once more (folded
// to 1, checksum 0xFFFE).
TEST(UdpPacketCodec, GoldenPackets) {
  struct Case {
    const char* name;
    bool v6;
    uint16_t source_port, destination_port;
    std::vector<uint8_t> payload;
    const char* hex;
  } cases[] = {
      {"v4 odd", false, 40001, 7, bytes("hello"),
       "450000210000400040116ec30a000002c00002079c410007000d53b068656c6c6f"},
      {"v4 empty", false, 40001, 7, {}, "4500001c0000400040116ec80a000002c00002079c4100070008978c"},
      {"v6 odd", true, 40002, 53, bytes("abc"),
       "60000000000b1140fd00000000000000000000000000000220010db8000000000000000000000007"
       "9c420035000b743b616263"},
      {"v6 empty",
       true,
       40002,
       53,
       {},
       "6000000000081140fd00000000000000000000000000000220010db8000000000000000000000007"
       "9c420035000838a4"},
      {"v4 sum 0xFFFF",
       false,
       40003,
       9,
       {0x97, 0x84},
       "4500001e0000400040116ec60a000002c00002079c430009000affff9784"},
      {"v6 sum 0xFFFF",
       true,
       40003,
       9,
       {0x38, 0xcb},
       "60000000000a1140fd00000000000000000000000000000220010db8000000000000000000000007"
       "9c430009000affff38cb"},
      {"v4 second carry",
       false,
       40004,
       9,
       {0xff, 0xff, 0x97, 0x80},
       "450000200000400040116ec40a000002c00002079c440009000cfffeffff9780"},
      {"v6 second carry",
       true,
       40004,
       9,
       {0xff, 0xff, 0x38, 0xc7},
       "60000000000c1140fd00000000000000000000000000000220010db8000000000000000000000007"
       "9c440009000cfffeffff38c7"},
  };
  for (const auto& c : cases) {
    const auto packet =
        c.v6 ? build_ipv6_udp_packet(kV6Source, kV6Destination, c.source_port, c.destination_port, c.payload)
             : build_ipv4_udp_packet(kV4Source, kV4Destination, c.source_port, c.destination_port, c.payload);
    EXPECT_EQ(packet, from_hex(c.hex)) << c.name;
    EXPECT_EQ(packet.capacity(), packet.size()) << c.name;

    const auto parsed = parse_ip_udp_packet(packet);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->source_port, c.source_port);
    EXPECT_EQ(parsed->destination_port, c.destination_port);
    EXPECT_EQ(parsed->source, c.v6 ? ip::address(kV6Source) : ip::address(kV4Source));
    EXPECT_EQ(parsed->destination, c.v6 ? ip::address(kV6Destination) : ip::address(kV4Destination));
    EXPECT_EQ(std::vector<uint8_t>(parsed->payload.begin(), parsed->payload.end()), c.payload);
    EXPECT_EQ(parsed->payload.data(), packet.data() + packet.size() - c.payload.size())
        << "a view, not a copy";
  }
}

// An IPv4 packet with the given header length in words and room for
// options, holding a UDP header with the given length and `tail` bytes.
std::vector<uint8_t> ipv4_with(uint8_t ihl_words, uint16_t udp_length, size_t tail,
                               uint16_t fragment = 0x4000) {
  const size_t header = std::max<size_t>(ihl_words * 4u, 20);
  std::vector<uint8_t> p(header + 8 + tail, 0);
  p[0] = static_cast<uint8_t>(0x40 | ihl_words);
  p[6] = static_cast<uint8_t>(fragment >> 8);
  p[7] = static_cast<uint8_t>(fragment);
  p[9] = 17;
  p[header] = 0x9c;  // source port 40000
  p[header + 1] = 0x40;
  p[header + 3] = 53;
  p[header + 4] = static_cast<uint8_t>(udp_length >> 8);
  p[header + 5] = static_cast<uint8_t>(udp_length);
  return p;
}

TEST(UdpPacketCodec, ParseRefusals) {
  auto v6 = build_ipv6_udp_packet(kV6Source, kV6Destination, 1, 2, bytes("x"));
  auto hop_by_hop = v6;
  hop_by_hop[6] = 0;
  auto v6_short = v6;
  v6_short.resize(47);
  auto v6_long_udp = v6;
  v6_long_udp[45] = 10;  // UDP length 10 with 9 bytes after the header
  auto not_udp = build_ipv4_udp_packet(kV4Source, kV4Destination, 1, 2, {});
  not_udp[9] = 6;
  auto version5 = not_udp;
  version5[0] = 0x55;

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  } cases[] = {
      {"empty", {}},
      {"version 5", version5},
      {"IPv4 TCP", not_udp},
      {"IPv4 19 bytes", std::vector<uint8_t>(19, 0x45)},
      {"IPv4 UDP length 7", ipv4_with(5, 7, 0)},
      {"IPv4 UDP length beyond the packet", ipv4_with(5, 12, 3)},
      {"IPv4 header length 4 words", ipv4_with(4, 8, 0)},
      {"IPv4 header length 0", ipv4_with(0, 8, 0)},
      {"IPv4 second fragment", ipv4_with(5, 8, 0, 0x0001)},
      {"IPv4 last fragment", ipv4_with(5, 8, 0, 0x00B9)},
      {"IPv6 hop-by-hop before UDP", hop_by_hop},
      {"IPv6 47 bytes", v6_short},
      {"IPv6 UDP length beyond the packet", v6_long_udp},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_ip_udp_packet(c.packet)) << c.name;
}

TEST(UdpPacketCodec, ParseReadsTheUdpLengthNotTheIpLength) {
  // Options: header length 6 words, the UDP header at byte 24.
  auto with_options = ipv4_with(6, 10, 4);
  with_options[32] = 'o';
  with_options[33] = 'k';
  auto parsed = parse_ip_udp_packet(with_options);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->source_port, 40000);
  EXPECT_EQ(parsed->destination_port, 53);
  EXPECT_EQ(std::string(parsed->payload.begin(), parsed->payload.end()), "ok");  // trailing bytes left out

  // The first fragment (more-fragments set, offset 0) still carries its
  // UDP header and is read when its UDP length fits.
  EXPECT_TRUE(parse_ip_udp_packet(ipv4_with(5, 8, 0, 0x2000)));
  // The IPv4 total length field is not consulted.
  EXPECT_TRUE(parse_ip_udp_packet(ipv4_with(5, 8, 0)));
  // An empty UDP datagram over IPv6: 48 bytes, payload length 8.
  auto empty6 = build_ipv6_udp_packet(kV6Source, kV6Destination, 1, 2, {});
  ASSERT_EQ(empty6.size(), 48u);
  ASSERT_TRUE(parse_ip_udp_packet(empty6));
  EXPECT_TRUE(parse_ip_udp_packet(empty6)->payload.empty());
}

}  // namespace
}  // namespace zelpor::socks5
