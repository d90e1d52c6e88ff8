// The flows' UDP packets split for a tunnel MTU and put back together as
// the dispatch task does with what a peer sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "awg/protocol/ip_fragments.h"
#include "socks5/udp_packet.h"

namespace zelpor::socks5 {
namespace {

namespace ip = boost::asio::ip;
using awg::FragmentReassembly;
using Packet = std::vector<uint8_t>;
using namespace std::chrono_literals;

const auto kV4Source = ip::make_address_v4("10.9.0.2");
const auto kV4Destination = ip::make_address_v4("10.9.0.1");
const auto kV6Source = ip::make_address_v6("fd00:9::2");
const auto kV6Destination = ip::make_address_v6("fd00:9::1");

Packet payload_of(size_t size) {
  Packet p(size);
  std::iota(p.begin(), p.end(), uint8_t{7});
  return p;
}

Packet udp_packet(bool v6, const Packet& payload) {
  return v6 ? build_ipv6_udp_packet(kV6Source, kV6Destination, 40000, 7777, payload)
            : build_ipv4_udp_packet(kV4Source, kV4Destination, 40000, 7777, payload);
}

uint16_t be16(const Packet& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

void add16(Packet& p, size_t at, int delta) {
  const uint16_t v = static_cast<uint16_t>(be16(p, at) + delta);
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// Feeds the fragments in the given order; the packet that comes out whole.
std::optional<Packet> reassemble(FragmentReassembly& r, const std::vector<Packet>& fragments,
                                 const std::vector<size_t>& order) {
  std::optional<Packet> whole;
  for (size_t i : order) {
    const auto out = r.add(fragments[i], awg::kReassemblyCap);
    if (out.step == FragmentReassembly::Step::Whole) whole.emplace(out.packet.begin(), out.packet.end());
  }
  return whole;
}

std::vector<size_t> in_order(size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  return order;
}

// Sizes of the end-to-end echoes and the largest payload of each family
// (an IPv6 packet may be 40 + 65,535 bytes long), at the tunnel MTUs of
// wireguard-go's default and the engine's own: every fragment within the
// MTU, marked as its family marks fragments, and the packet whole again in
// order, in reverse and with the last fragment first.
TEST(UdpFragments, SplitWithinTheMtuAndPutBackInAnyOrder) {
  for (const bool v6 : {false, true}) {
    const size_t largest = v6 ? kMaxIpv6UdpPayload : kMaxIpv4UdpPayload;
    for (const size_t mtu : {size_t{1420}, size_t{1280}}) {
      for (const size_t size :
           {size_t{1}, size_t{1200}, size_t{1400}, size_t{4000}, size_t{65000}, largest}) {
        const std::string name =
            std::string(v6 ? "v6 " : "v4 ") + std::to_string(size) + " @" + std::to_string(mtu);
        const Packet packet = udp_packet(v6, payload_of(size));
        const auto fragments = awg::fragment_ip_packet(packet, mtu);
        if (packet.size() <= mtu) {
          EXPECT_TRUE(fragments.empty()) << name;
          FragmentReassembly r;
          const auto out = r.add(packet, awg::kReassemblyCap);
          EXPECT_EQ(out.step, FragmentReassembly::Step::Whole) << name;
          EXPECT_EQ(out.packet.data(), packet.data()) << name << ": passed through, not copied";
          continue;
        }
        ASSERT_GE(fragments.size(), 2u) << name;
        size_t carried = 0;
        for (size_t i = 0; i < fragments.size(); ++i) {
          const Packet& f = fragments[i];
          const bool last = i + 1 == fragments.size();
          EXPECT_LE(f.size(), mtu) << name;
          if (v6) {
            EXPECT_EQ(f[6], 44) << name;
            EXPECT_EQ(f[40], 17) << name;
            EXPECT_EQ(be16(f, 42) & 0xFFF8, carried) << name;
            EXPECT_EQ(be16(f, 42) & 1, last ? 0 : 1) << name;
            EXPECT_EQ(be16(f, 4) + 40u, f.size()) << name;
            carried += f.size() - 48;
          } else {
            EXPECT_EQ(be16(f, 6) & 0x4000, 0) << name << ": don't-fragment clear";
            EXPECT_EQ(be16(f, 6) & 0x2000, last ? 0 : 0x2000) << name;
            EXPECT_EQ((be16(f, 6) & 0x1FFF) * 8u, carried) << name;
            EXPECT_EQ(be16(f, 2), f.size()) << name;
            carried += f.size() - 20;
          }
        }
        // The IPv4 packet comes back under the fragments' identification,
        // without its don't-fragment flag and with a header checksum that
        // holds: the sum of the header's words folds to 0xFFFF.
        Packet expected = packet;
        if (!v6) {
          expected[4] = fragments[0][4];
          expected[5] = fragments[0][5];
          expected[6] = 0;
          expected[10] = expected[11] = 0;
        }
        std::vector<size_t> reversed = in_order(fragments.size());
        std::reverse(reversed.begin(), reversed.end());
        std::vector<size_t> last_first = in_order(fragments.size());
        std::rotate(last_first.begin(), last_first.end() - 1, last_first.end());
        for (const auto& order : {in_order(fragments.size()), reversed, last_first}) {
          FragmentReassembly r;
          auto whole = reassemble(r, fragments, order);
          ASSERT_TRUE(whole) << name;
          if (!v6) {
            uint32_t sum = 0;
            for (size_t at = 0; at < 20; at += 2) sum += be16(*whole, at);
            while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
            EXPECT_EQ(sum, 0xFFFFu) << name;
            (*whole)[10] = (*whole)[11] = 0;
          }
          EXPECT_EQ(*whole, expected) << name;
          const auto parsed = parse_ip_udp_packet(*whole);
          ASSERT_TRUE(parsed) << name;
          EXPECT_EQ(Packet(parsed->payload.begin(), parsed->payload.end()), payload_of(size)) << name;
          EXPECT_EQ(r.pending(), 0u) << name;
        }
      }
    }
  }
}

// Two packets' fragments interleaved come out as the two packets.
TEST(UdpFragments, InterleavedPacketsKeepApart) {
  for (const bool v6 : {false, true}) {
    const Packet a = udp_packet(v6, payload_of(3000));
    const Packet b = udp_packet(v6, Packet(3000, 0x5A));
    const auto fa = awg::fragment_ip_packet(a, 1280);
    const auto fb = awg::fragment_ip_packet(b, 1280);
    ASSERT_EQ(fa.size(), fb.size());
    FragmentReassembly r;
    std::vector<Packet> whole;
    for (size_t i = 0; i < fa.size(); ++i) {
      for (const Packet* f : {&fa[i], &fb[i]}) {
        const auto out = r.add(*f, awg::kReassemblyCap);
        if (out.step == FragmentReassembly::Step::Whole)
          whole.emplace_back(out.packet.begin(), out.packet.end());
      }
    }
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(parse_ip_udp_packet(whole[0])->payload.size(), 3000u);
    EXPECT_EQ(whole[1][whole[1].size() - 1], 0x5A);
  }
}

// What reassembly gives up: a fragment overlapping one already held (the
// packet never completes), a fragment that reaches past the end the last
// fragment set (its bytes would stand in for a missing middle one),
// fragments older than the expiry, the oldest packet when the room is
// taken, a middle fragment whose data is no multiple of 8 bytes, and a
// fragment shorter than the length its header names (its bytes past the
// end are never read).
TEST(UdpFragments, OverlapsExpiryAndRoomAreBounded) {
  for (const bool v6 : {false, true}) {
    const Packet packet = udp_packet(v6, payload_of(4000));
    const auto fragments = awg::fragment_ip_packet(packet, 1280);
    ASSERT_EQ(fragments.size(), 4u);
    const auto t0 = FragmentReassembly::Clock::now();
    {
      FragmentReassembly r;
      EXPECT_EQ(r.add(fragments[0], 4, t0).step, FragmentReassembly::Step::Held);
      EXPECT_EQ(r.add(fragments[0], 4, t0).step, FragmentReassembly::Step::Refused) << "a duplicate overlaps";
      EXPECT_EQ(r.pending(), 0u);
      for (size_t i = 1; i < fragments.size(); ++i) {
        EXPECT_EQ(r.add(fragments[i], 4, t0).step, FragmentReassembly::Step::Held) << i;
      }
    }
    {
      // A fragment shifted 8 bytes into its neighbour's data.
      FragmentReassembly r;
      Packet shifted = fragments[1];
      add16(shifted, v6 ? 42 : 6, v6 ? -8 : -1);
      EXPECT_EQ(r.add(fragments[0], 4, t0).step, FragmentReassembly::Step::Held);
      EXPECT_EQ(r.add(shifted, 4, t0).step, FragmentReassembly::Step::Refused);
    }
    {
      // The third fragment moved past the packet's end, which the last one
      // has made known: taken, it would make up the bytes of the third one
      // in the count, and the packet would come out whole with a hole of
      // zeros where the third one's data belongs.
      const size_t offset_at = v6 ? 42 : 6;
      const uint16_t last_offset = be16(fragments[3], offset_at) & (v6 ? 0xFFF8 : 0x1FFF);
      const size_t last_data = fragments[3].size() - (v6 ? 48 : 20);
      const size_t past_end = (v6 ? last_offset : last_offset * 8u) + last_data + 7;
      Packet beyond = fragments[2];
      const uint16_t moved = v6 ? static_cast<uint16_t>((past_end & ~size_t{7}) | 1)
                                : static_cast<uint16_t>(0x2000 | past_end / 8);
      beyond[offset_at] = static_cast<uint8_t>(moved >> 8);
      beyond[offset_at + 1] = static_cast<uint8_t>(moved);
      FragmentReassembly r;
      EXPECT_EQ(r.add(fragments[3], 4, t0).step, FragmentReassembly::Step::Held);
      EXPECT_EQ(r.add(beyond, 4, t0).step, FragmentReassembly::Step::Refused) << "past the known end";
      EXPECT_EQ(r.add(fragments[0], 4, t0).step, FragmentReassembly::Step::Held);
      EXPECT_EQ(r.add(fragments[1], 4, t0).step, FragmentReassembly::Step::Held);
    }
    {
      FragmentReassembly r;
      EXPECT_EQ(r.add(fragments[0], 4, t0).step, FragmentReassembly::Step::Held);
      const auto later = t0 + awg::kReassemblyTimeout;
      for (size_t i = 1; i < fragments.size(); ++i) {
        EXPECT_EQ(r.add(fragments[i], 4, later).step, FragmentReassembly::Step::Held) << "first one expired";
      }
      EXPECT_EQ(r.pending(), 1u);
    }
    {
      // Room for two: a third packet pushes out the oldest, which then
      // cannot complete; the two newer ones do.
      std::vector<std::vector<Packet>> three;
      for (uint8_t fill : {1, 2, 3})
        three.push_back(awg::fragment_ip_packet(udp_packet(v6, Packet(4000, fill)), 1280));
      FragmentReassembly r;
      for (size_t p = 0; p < 3; ++p) r.add(three[p][0], 2, t0 + std::chrono::milliseconds(p));
      EXPECT_EQ(r.pending(), 2u);
      size_t whole = 0;
      for (size_t p : {1, 2, 0}) {
        for (size_t i = 1; i < three[p].size(); ++i) {
          whole += r.add(three[p][i], 2, t0 + 10ms).step == FragmentReassembly::Step::Whole ? 1 : 0;
        }
      }
      EXPECT_EQ(whole, 2u);
      EXPECT_EQ(r.pending(), 1u) << "the oldest's later fragments wait for a first one that is gone";
    }
    {
      FragmentReassembly r;
      Packet odd = fragments[1];
      odd.pop_back();
      add16(odd, v6 ? 4 : 2, -1);
      EXPECT_EQ(r.add(odd, 4, t0).step, FragmentReassembly::Step::Refused);
    }
    for (const size_t i : {size_t{0}, size_t{1}, fragments.size() - 1}) {
      FragmentReassembly r;
      for (const size_t cut : {size_t{1}, size_t{8}}) {
        const Packet whole = fragments[i];
        const Packet truncated(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(r.add(truncated, 4, t0).step, FragmentReassembly::Step::Refused) << i << " less " << cut;
      }
      EXPECT_EQ(r.pending(), 0u);
    }
  }
}

}  // namespace
}  // namespace zelpor::socks5
