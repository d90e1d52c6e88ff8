// The peer's decrypted packets through fragment reassembly, and our own
// packets cut for the tunnel's MTU. Bit 7 of byte 0 picks the case.
// - Taken as they come: the rest is cut into packets at two-byte lengths,
//   each added as it is (a copy of exactly its size) with the clock stepped.
//   What comes out whole is the packet itself, or one put back together
//   that is a well-formed IP packet no larger than IP allows, every byte of
//   which came from a fragment of that packet fed before: its data from
//   one that held that byte at that offset, its header (but for the fields
//   reassembly rewrites) from a first fragment.
// - Cut and put back: bytes 0..6 choose the family, a second packet, the
//   MTU, the size, the IPv4 header length and the clock's step; the rest
//   fills the headers and payloads and picks the order (the size read
//   from bytes 3..4 shifted right by 0, 4, 8 or 12 bits as the top bits of
//   byte 6 say, so that small packets are as common as large ones). Each packet is cut,
//   every fragment fits the MTU and is well formed, and the fragments of
//   both packets are fed in that order with the clock stepped: no fragment
//   is refused, and each packet comes back whole exactly once, at its last
//   fragment, equal to what was cut (IPv4: under the fragments'
//   identification, flags clear, a header checksum that holds), unless its
//   fragments took longer than reassembly waits, when it never does.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "awg/protocol/ip_fragments.h"
#include "awg/protocol/ip_packet.h"
#include "fuzz_check.h"

using namespace zelpor;
using awg::FragmentReassembly;
using Packet = std::vector<uint8_t>;

namespace {

constexpr std::size_t kPlanLength = 7;
constexpr uint8_t kRawCase = 0x80;
constexpr uint8_t kIpv6Case = 0x01;
constexpr uint8_t kTwoPackets = 0x02;
constexpr uint16_t kIpv4DontFragment = 0x4000;
constexpr uint8_t kUdp = 17;
// Beyond this many fragments a packet is only checked as cut: the
// reassembly's overlap check is quadratic, and its cases are all met with
// fewer.
constexpr std::size_t kMaxFragmentsFed = 256;
constexpr auto kRawStep = std::chrono::milliseconds(250);

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put_be16(uint8_t* p, std::size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The Internet checksum over an IPv4 header, written here from RFC 791 so
// that the engine's own is checked against it.
bool ipv4_header_checksum_holds(std::span<const uint8_t> header) {
  uint32_t sum = 0;
  for (std::size_t at = 0; at + 1 < header.size(); at += 2) sum += be16(&header[at]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// A packet that reassembly produced: well formed, its length field naming
// its whole size, no larger than its family allows.
void check_reassembled(std::span<const uint8_t> whole) {
  fuzz::check(awg::is_well_formed_ip_packet(whole), "a reassembled packet is well formed");
  if (whole[0] >> 4 == 4) {
    fuzz::check(be16(&whole[2]) == whole.size() && (be16(&whole[6]) & 0x3FFF) == 0,
                "a reassembled IPv4 packet is whole and no fragment");
    fuzz::check(ipv4_header_checksum_holds(whole.first(std::size_t{whole[0] & 0x0Fu} * 4)),
                "a reassembled IPv4 header's checksum holds");
  } else {
    // Its next header is the first fragment's, which the peer may have
    // made a fragment header again.
    fuzz::check(awg::kIpv6Header + be16(&whole[4]) == whole.size(), "a reassembled IPv6 packet is whole");
  }
}

// A fragment as fed, read here from RFC 791 and RFC 8200: the packet it
// belongs to, where its data goes, its header and its data.
struct FedFragment {
  uint8_t version = 0;
  std::array<uint8_t, 32> addresses{};
  uint8_t protocol = 0;
  uint32_t identification = 0;  // IPv4 only: a reassembled IPv6 packet no longer shows it
  std::size_t offset = 0;
  Packet header;
  Packet data;
};

std::optional<FedFragment> read_fed_fragment(std::span<const uint8_t> p) {
  FedFragment f;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    const std::size_t h = std::size_t{p[0] & 0x0Fu} * 4;
    const std::size_t total = be16(&p[2]);
    const uint16_t flags = be16(&p[6]);
    if (h < 20 || total < h || total > p.size() || (flags & 0x3FFF) == 0) return std::nullopt;
    f.version = 4;
    std::copy_n(&p[12], 4, f.addresses.begin());
    std::copy_n(&p[16], 4, f.addresses.begin() + 16);
    f.protocol = p[9];
    f.identification = be16(&p[4]);
    f.offset = std::size_t{flags & 0x1FFFu} * 8;
    f.header.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(h));
    f.data.assign(p.begin() + static_cast<std::ptrdiff_t>(h), p.begin() + static_cast<std::ptrdiff_t>(total));
    return f;
  }
  if (p.size() >= 48 && p[0] >> 4 == 6 && p[6] == awg::kIpv6NextFragment) {
    const std::size_t payload = be16(&p[4]);
    if (payload < 8 || 40 + payload > p.size()) return std::nullopt;
    f.version = 6;
    std::copy_n(&p[8], 32, f.addresses.begin());
    f.protocol = p[40];
    f.offset = be16(&p[42]) & 0xFFF8u;
    f.header.assign(p.begin(), p.begin() + 40);
    f.data.assign(p.begin() + 48, p.begin() + static_cast<std::ptrdiff_t>(40 + payload));
    return f;
  }
  return std::nullopt;
}

// Every byte of a reassembled packet came from a fragment of its packet fed
// before: the data byte at each offset from one that held that byte there,
// the header from a first fragment, but for the fields reassembly rewrites
// (IPv4: total length, flags and offset, checksum; IPv6: payload length and
// next header).
void check_from_fed(std::span<const uint8_t> whole, const std::vector<FedFragment>& fed) {
  const bool v4 = whole[0] >> 4 == 4;
  const std::size_t h = v4 ? std::size_t{whole[0] & 0x0Fu} * 4 : awg::kIpv6Header;
  std::array<uint8_t, 32> addresses{};
  if (v4) {
    std::copy_n(&whole[12], 4, addresses.begin());
    std::copy_n(&whole[16], 4, addresses.begin() + 16);
  } else {
    std::copy_n(&whole[8], 32, addresses.begin());
  }
  const uint8_t protocol = v4 ? whole[9] : whole[6];
  const auto rewritten = [v4](std::size_t at) {
    return v4 ? at == 2 || at == 3 || at == 6 || at == 7 || at == 10 || at == 11
              : at == 4 || at == 5 || at == 6;
  };
  const auto data = whole.subspan(h);
  std::vector<bool> from_fed(data.size(), false);
  bool header_from_fed = false;
  for (const FedFragment& f : fed) {
    if (f.version != (v4 ? 4 : 6) || f.addresses != addresses || f.protocol != protocol ||
        (v4 && f.identification != be16(&whole[4]))) {
      continue;
    }
    for (std::size_t i = 0; i < f.data.size() && f.offset + i < data.size(); ++i) {
      if (f.data[i] == data[f.offset + i]) from_fed[f.offset + i] = true;
    }
    if (f.offset == 0 && f.header.size() == h) {
      bool same = true;
      for (std::size_t at = 0; at < h && same; ++at) same = rewritten(at) || f.header[at] == whole[at];
      header_from_fed = header_from_fed || same;
    }
  }
  fuzz::check(header_from_fed, "a reassembled packet's header is a first fragment's");
  fuzz::check(std::all_of(from_fed.begin(), from_fed.end(), [](bool b) { return b; }),
              "every byte of a reassembled packet came from a fed fragment");
}

void packets_as_they_come(std::span<const uint8_t> input) {
  std::vector<FedFragment> fed;
  FragmentReassembly reassembly;
  auto now = FragmentReassembly::Clock::time_point{};
  for (std::size_t at = 0; input.size() - at >= 2;) {
    const std::size_t n = std::min<std::size_t>(be16(&input[at]), input.size() - at - 2);
    at += 2;
    const Packet packet(input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    now += kRawStep;
    if (auto fragment = read_fed_fragment(packet)) fed.push_back(std::move(*fragment));
    const auto out = reassembly.add(packet, awg::kReassemblyCap, now);
    if (out.step != FragmentReassembly::Step::Whole) continue;
    if (out.packet.data() == packet.data()) {
      fuzz::check(out.packet.size() == packet.size(), "a packet that is no fragment comes back as it is");
      continue;
    }
    check_reassembled(out.packet);
    check_from_fed(out.packet, fed);
  }
  fuzz::check(reassembly.pending() <= awg::kReassemblyCap, "reassembly holds no more than its room");
}

// The bytes after the plan, read round and round (zeros when there are
// none).
class Material {
 public:
  explicit Material(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint8_t next() {
    if (bytes_.empty()) return 0;
    const uint8_t b = bytes_[at_ % bytes_.size()];
    ++at_;
    return b;
  }
  void fill(std::span<uint8_t> out) {
    if (bytes_.empty()) return std::fill(out.begin(), out.end(), uint8_t{0});
    for (std::size_t done = 0; done < out.size();) {
      const std::size_t from = at_ % bytes_.size();
      const std::size_t n = std::min(bytes_.size() - from, out.size() - done);
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(from), n,
                  out.begin() + static_cast<std::ptrdiff_t>(done));
      done += n;
      at_ += n;
    }
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::size_t planned_size(std::span<const uint8_t> plan) { return be16(&plan[3]) >> (plan[6] >> 6) * 4; }

// Packet `which` (0 or 1) of the plan; the two differ in their source
// address, so that their fragments never meet in one reassembly.
Packet planned_packet(std::span<const uint8_t> plan, std::size_t which, Material& material) {
  const bool v6 = (plan[0] & kIpv6Case) != 0;
  if (v6) {
    Packet p(awg::kIpv6Header + planned_size(plan));
    material.fill(p);
    p[0] = static_cast<uint8_t>(0x60 | (p[0] & 0x0F));
    put_be16(&p[4], p.size() - awg::kIpv6Header);
    if (p[6] == awg::kIpv6NextFragment) p[6] = kUdp;
    p[23] = static_cast<uint8_t>((p[23] & 0xFE) | which);
    return p;
  }
  const std::size_t ihl = 5 + plan[5] % 11;
  Packet p(std::max<std::size_t>(planned_size(plan), ihl * 4));
  material.fill(p);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  put_be16(&p[2], p.size());
  put_be16(&p[6], (p[6] & 1) != 0 ? kIpv4DontFragment : 0);
  p[15] = static_cast<uint8_t>((p[15] & 0xFE) | which);
  return p;
}

// What reassembly must give back for `packet` cut into `fragments`.
Packet expected_whole(const Packet& packet, const std::vector<Packet>& fragments) {
  Packet expected = packet;
  if (packet[0] >> 4 == 4) {
    std::copy_n(&fragments[0][4], 2, &expected[4]);
    expected[6] = expected[7] = 0;
  }
  return expected;
}

bool same_but_checksum(std::span<const uint8_t> whole, const Packet& expected) {
  if (whole.size() != expected.size()) return false;
  if (expected[0] >> 4 != 4) return std::equal(whole.begin(), whole.end(), expected.begin());
  return std::equal(whole.begin(), whole.begin() + 10, expected.begin()) &&
         std::equal(whole.begin() + 12, whole.end(), expected.begin() + 12);
}

struct Cut {
  Packet packet;
  Packet expected;
  std::vector<Packet> fragments;
  std::optional<FragmentReassembly::Clock::time_point> first_fed, last_fed;
  std::size_t wholes = 0;
  bool whole_at_last = false;
};

Cut cut_packet(Packet packet, std::size_t mtu) {
  Cut cut;
  cut.packet = std::move(packet);
  cut.fragments = awg::fragment_ip_packet(cut.packet, mtu);
  if (cut.packet.size() <= mtu) fuzz::check(cut.fragments.empty(), "a packet that fits is not cut");
  if (cut.fragments.empty()) {
    // Nothing to cut, or nothing this can cut: the packet goes as it is.
    cut.fragments.push_back(cut.packet);
    cut.expected = cut.packet;
    return cut;
  }
  fuzz::check(cut.fragments.size() >= 2, "a cut packet has two fragments at least");
  for (const Packet& f : cut.fragments)
    fuzz::check(f.size() <= mtu && awg::is_well_formed_ip_packet(f), "a fragment is well formed and fits");
  cut.expected = expected_whole(cut.packet, cut.fragments);
  return cut;
}

void cut_and_put_back(std::span<const uint8_t> input) {
  if (input.size() < kPlanLength) return;
  const auto plan = input.first(kPlanLength);
  Material material(input.subspan(kPlanLength));
  const std::size_t mtu = be16(&plan[1]);
  const auto step = std::chrono::milliseconds(plan[6] % 64);
  std::vector<Cut> cuts;
  for (std::size_t which = 0; which < ((plan[0] & kTwoPackets) != 0 ? 2u : 1u); ++which)
    cuts.push_back(cut_packet(planned_packet(plan, which, material), mtu));

  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (std::size_t c = 0; c < cuts.size(); ++c)
    for (std::size_t f = 0; f < cuts[c].fragments.size(); ++f) order.emplace_back(c, f);
  if (order.size() > kMaxFragmentsFed) return;
  for (std::size_t i = order.size(); i > 1; --i) {
    const std::size_t j = (std::size_t{material.next()} << 8 | material.next()) % i;
    std::swap(order[i - 1], order[j]);
  }

  FragmentReassembly reassembly;
  auto now = FragmentReassembly::Clock::time_point{};
  std::vector<std::size_t> fed(cuts.size(), 0);
  for (const auto& [c, f] : order) {
    now += step * material.next();
    Cut& cut = cuts[c];
    if (!cut.first_fed) cut.first_fed = now;
    cut.last_fed = now;
    const auto out = reassembly.add(cut.fragments[f], 2, now);
    fuzz::check(out.step != FragmentReassembly::Step::Refused, "no fragment of a cut packet is refused");
    const bool last = ++fed[c] == cut.fragments.size();
    if (out.step != FragmentReassembly::Step::Whole) continue;
    ++cut.wholes;
    cut.whole_at_last = last;
    if (cut.fragments.size() > 1) check_reassembled(out.packet);
    fuzz::check(same_but_checksum(out.packet, cut.expected), "a packet comes back as it was cut");
  }
  for (const Cut& cut : cuts) {
    const bool in_time =
        cut.fragments.size() == 1 || *cut.last_fed - *cut.first_fed < awg::kReassemblyTimeout;
    fuzz::check(cut.wholes == (in_time ? 1u : 0u) && (!in_time || cut.whole_at_last),
                "a packet comes back once, at its last fragment, when its fragments came in time");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> input(data, size);
  if ((data[0] & kRawCase) != 0) {
    packets_as_they_come(input.subspan(1));
  } else {
    cut_and_put_back(input);
  }
  return 0;
}
