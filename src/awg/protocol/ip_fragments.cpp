/*
 * Splits IP packets that exceed an MTU into fragments and joins received fragments into whole
 * packets. Splitting is stateless: fragment_ip_packet picks the IP version, and split_data walks
 * the data while a callback writes each fragment's header. Joining goes through add, which passes
 * unfragmented packets straight on, reads a fragment into a common form for both versions and
 * files it under its addresses, protocol and identification. An entry is dropped once it is
 * completed, contradicted, timed out or pushed out by newer ones. A joined packet lives in a
 * buffer that the next completed packet overwrites.
 */
#include "awg/protocol/ip_fragments.h"

#include <algorithm>

#include "core/random.h"
#include "awg/protocol/ip_packet.h"
#include "core/byte_order.h"

namespace zelpor::awg {
namespace {

constexpr uint16_t kIpv4MoreFragments = 0x2000;
constexpr uint16_t kIpv4OffsetMask = 0x1FFF;
constexpr uint16_t kIpv4FragmentBits = kIpv4MoreFragments | kIpv4OffsetMask;
// The IPv6 offset sits in the upper 13 bits of its field, so the masked value is already in bytes.
// The IPv4 offset has to be multiplied by 8.
constexpr uint16_t kIpv6OffsetMask = 0xFFF8;
constexpr uint16_t kIpv6MoreFragments = 0x0001;
constexpr std::size_t kFragmentBlock = 8;

int ip_version(std::span<const uint8_t> packet) noexcept { return packet.empty() ? 0 : packet[0] >> 4; }

// The largest packet of the version: an IPv4 total length counts the
// header, an IPv6 payload length does not.
std::size_t largest_ip_packet(int version) noexcept {
  return version == 4 ? kMaxIpPacket : kIpv6Header + kMaxIpPacket;
}

// Header, then `data`, as one fragment; the caller sets its fields.
std::vector<uint8_t> fragment_of(std::span<const uint8_t> header, std::span<const uint8_t> extra,
                                 std::span<const uint8_t> data) {
  std::vector<uint8_t> fragment;
  fragment.reserve(header.size() + extra.size() + data.size());
  fragment.insert(fragment.end(), header.begin(), header.end());
  fragment.insert(fragment.end(), extra.begin(), extra.end());
  fragment.insert(fragment.end(), data.begin(), data.end());
  return fragment;
}

// The largest multiple of 8 bytes of data after a header of `header` bytes.
std::size_t data_per_fragment(std::size_t mtu, std::size_t header) noexcept {
  // Fragment offsets count 8-byte blocks, so each piece but the last must be a multiple of 8. MTU
  // 1280 with a 20-byte header leaves 1260, rounded down to 1256. The comparison comes first
  // because mtu - header is unsigned and would wrap; 0 means that not even one block fits.
  return mtu < header + kFragmentBlock ? 0 : (mtu - header) / kFragmentBlock * kFragmentBlock;
}

// One fragment per piece of up to `block` bytes of `size` bytes of data:
// make(offset, length, more) builds each.
template <class Make>
std::vector<std::vector<uint8_t>> split_data(std::size_t size, std::size_t block, Make make) {
  // `block` must not be 0, which callers check, or the division fails. For 3000 bytes in blocks of
  // 1256 the calls are (0, 1256, true), (1256, 1256, true) and (2512, 488, false); no data gives
  // no fragments.
  std::vector<std::vector<uint8_t>> fragments;
  fragments.reserve((size + block - 1) / block);
  for (std::size_t offset = 0; offset < size; offset += block) {
    const std::size_t n = std::min(block, size - offset);
    fragments.push_back(make(offset, n, offset + n < size));
  }
  return fragments;
}

std::vector<std::vector<uint8_t>> fragment_ipv4(std::span<const uint8_t> packet, std::size_t mtu) {
  const std::size_t h = std::size_t{packet[0] & 0x0Fu} * 4;
  // The header length is in 32-bit words, hence the factor 4. A packet that is already a fragment
  // is not split again.
  if (h < kIpv4MinHeader || packet.size() < h || (core::load_be16(&packet[6]) & kIpv4FragmentBits) != 0)
    return {};
  const std::size_t block = data_per_fragment(mtu, h);
  if (block == 0) return {};
  const auto header = packet.first(h);
  const auto data = packet.subspan(h);
  // Drawn once per packet, outside the callback: the receiver joins only pieces with the same
  // identification.
  const uint16_t identification = static_cast<uint16_t>(core::random_u64());
  return split_data(data.size(), block, [&](std::size_t offset, std::size_t n, bool more) {
    std::vector<uint8_t> fragment = fragment_of(header, {}, data.subspan(offset, n));
    core::store_be16(&fragment[2], static_cast<uint32_t>(h + n));
    core::store_be16(&fragment[4], identification);
    // The offset is stored in blocks: 1256 becomes 157, or 0x209D together with the more-fragments
    // bit.
    core::store_be16(&fragment[6],
                     static_cast<uint32_t>(offset / kFragmentBlock) | (more ? kIpv4MoreFragments : 0u));
    // The checksum covers the length, identification and offset fields, so it has to come after
    // them.
    store_ipv4_header_checksum({fragment.data(), h});
    return fragment;
  });
}

std::vector<std::vector<uint8_t>> fragment_ipv6(std::span<const uint8_t> packet, std::size_t mtu) {
  // Everything behind the fixed header is treated as data, including any extension headers. A
  // packet whose first next-header value is already the fragment header is left alone.
  if (packet.size() < kIpv6Header || packet[6] == kIpv6NextFragment) return {};
  const std::size_t block = data_per_fragment(mtu, kIpv6Header + kIpv6FragmentHeader);
  if (block == 0) return {};
  const auto header = packet.first(kIpv6Header);
  const auto data = packet.subspan(kIpv6Header);
  const uint32_t identification = static_cast<uint32_t>(core::random_u64());
  return split_data(data.size(), block, [&](std::size_t offset, std::size_t n, bool more) {
    std::array<uint8_t, kIpv6FragmentHeader> fragment_header{};
    // The original next-header value moves into the fragment header, and the fixed header then
    // points at the fragment header instead. Reassembly reverses this.
    fragment_header[0] = packet[6];
    // The offset is a multiple of 8, so its low three bits are free for the flag: 1232 with more
    // to come is stored as 1233.
    core::store_be16(&fragment_header[2], static_cast<uint32_t>(offset) | (more ? kIpv6MoreFragments : 0u));
    core::store_be32(&fragment_header[4], identification);
    std::vector<uint8_t> fragment = fragment_of(header, fragment_header, data.subspan(offset, n));
    core::store_be16(&fragment[4], static_cast<uint32_t>(kIpv6FragmentHeader + n));
    fragment[6] = kIpv6NextFragment;
    return fragment;
  });
}

}  // namespace

std::vector<std::vector<uint8_t>> fragment_ip_packet(std::span<const uint8_t> packet, std::size_t mtu) {
  // An empty result stands for a packet that already fits as well as for one that can't be split,
  // so the caller has to compare sizes to tell them apart.
  if (packet.size() <= mtu || packet.size() > largest_ip_packet(ip_version(packet))) return {};
  switch (ip_version(packet)) {
    case 4:
      return packet.size() < kIpv4MinHeader ? std::vector<std::vector<uint8_t>>{}
                                            : fragment_ipv4(packet, mtu);
    case 6:
      return fragment_ipv6(packet, mtu);
    default:
      return {};
  }
}

// ---- Reassembly -------------------------------------------------------------------

// One fragment as read from its packet.
struct FragmentReassembly::Fragment {
  uint8_t version = 0;
  uint8_t protocol = 0;
  uint32_t identification = 0;
  // Source in the first 16 bytes, destination in the last 16. IPv4 fills four bytes of each half
  // and leaves the rest zero, so whole arrays can be compared for either version.
  std::array<uint8_t, 32> addresses{};
  // Both spans point into the caller's packet, so a Fragment must not outlive the call to add.
  std::span<const uint8_t> header;  // IPv4: the whole header; IPv6: the fixed 40 bytes
  std::span<const uint8_t> data;
  uint32_t offset = 0;
  bool more = false;
};

namespace {

enum class FragmentRead : uint8_t { NotFragment, Fragment, Malformed };

// The data of a fragment: never empty, and a multiple of 8 bytes unless it
// is the last one.
bool data_fits(std::span<const uint8_t> data, bool more) noexcept {
  return !data.empty() && (!more || data.size() % kFragmentBlock == 0);
}

template <class Fragment>
FragmentRead read_ipv4_fragment(std::span<const uint8_t> p, Fragment& f) {
  if (p.size() < kIpv4MinHeader) return FragmentRead::NotFragment;
  const uint16_t flags = core::load_be16(&p[6]);
  f.more = (flags & kIpv4MoreFragments) != 0;
  f.offset = static_cast<uint32_t>(flags & kIpv4OffsetMask) * kFragmentBlock;
  // Offset 0 with nothing to follow is an ordinary packet. A first fragment has the flag set, and
  // a last one has a nonzero offset.
  if (!f.more && f.offset == 0) return FragmentRead::NotFragment;
  const std::size_t h = std::size_t{p[0] & 0x0Fu} * 4;
  const std::size_t total = core::load_be16(&p[2]);
  // The header's total length sets the end of the data, not the size of the span, so padding
  // behind the packet is not taken for data.
  if (h < kIpv4MinHeader || total < h || total > p.size()) return FragmentRead::Malformed;
  f.version = 4;
  f.protocol = p[9];
  f.identification = core::load_be16(&p[4]);
  std::copy_n(&p[12], 4, f.addresses.begin());
  std::copy_n(&p[16], 4, f.addresses.begin() + 16);
  f.header = p.first(h);
  f.data = p.subspan(h, total - h);
  return data_fits(f.data, f.more) ? FragmentRead::Fragment : FragmentRead::Malformed;
}

template <class Fragment>
FragmentRead read_ipv6_fragment(std::span<const uint8_t> p, Fragment& f) {
  // The fragment header is recognised only directly after the fixed header; other packets pass as
  // whole.
  if (p.size() < kIpv6Header + kIpv6FragmentHeader || p[6] != kIpv6NextFragment)
    return FragmentRead::NotFragment;
  const std::size_t payload = core::load_be16(&p[4]);
  if (payload < kIpv6FragmentHeader || kIpv6Header + payload > p.size()) return FragmentRead::Malformed;
  const uint16_t offset_flags = core::load_be16(&p[42]);
  f.version = 6;
  f.protocol = p[40];
  f.identification = core::load_be32(&p[44]);
  std::copy_n(&p[8], 32, f.addresses.begin());
  f.offset = offset_flags & kIpv6OffsetMask;
  f.more = (offset_flags & kIpv6MoreFragments) != 0;
  f.header = p.first(kIpv6Header);
  f.data = p.subspan(kIpv6Header + kIpv6FragmentHeader, payload - kIpv6FragmentHeader);
  return data_fits(f.data, f.more) ? FragmentRead::Fragment : FragmentRead::Malformed;
}

// The most data a reassembled packet may carry after its fixed header.
uint32_t data_limit(uint8_t version) noexcept {
  // The IPv4 figure assumes the shortest header. One with options can still push the packet over
  // the limit, which complete() checks once the first fragment's header is known.
  return static_cast<uint32_t>(version == 4 ? kMaxIpPacket - kIpv4MinHeader : kMaxIpPacket);
}

}  // namespace

FragmentReassembly::Outcome FragmentReassembly::add(std::span<const uint8_t> packet, std::size_t max_pending,
                                                    Clock::time_point now) {
  Fragment fragment;
  FragmentRead read = FragmentRead::NotFragment;
  if (ip_version(packet) == 4) read = read_ipv4_fragment(packet, fragment);
  if (ip_version(packet) == 6) read = read_ipv6_fragment(packet, fragment);
  // The returned span is the caller's own packet. Packets of an unknown version, and empty ones,
  // also end up here.
  if (read == FragmentRead::NotFragment) return {Step::Whole, packet};
  if (read == FragmentRead::Malformed) return {Step::Refused, {}};
  return add_fragment(fragment, max_pending, now);
}

void FragmentReassembly::expire(Clock::time_point now) {
  // Age counts from the first fragment to arrive; later ones do not extend it.
  std::erase_if(pending_, [now](const Pending& p) { return now - p.started >= kReassemblyTimeout; });
}

FragmentReassembly::Pending& FragmentReassembly::pending_for(const Fragment& f, std::size_t max_pending,
                                                             Clock::time_point now) {
  for (Pending& p : pending_) {
    if (p.version == f.version && p.protocol == f.protocol && p.identification == f.identification &&
        p.addresses == f.addresses) {
      return p;
    }
  }
  // A limit of 0 counts as 1, so there is room for the current packet. When full, the entry that
  // started earliest is given up, however much of it has arrived.
  if (pending_.size() >= std::max<std::size_t>(max_pending, 1)) {
    pending_.erase(std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
      return a.started < b.started;
    }));
  }
  Pending& p = pending_.emplace_back();
  p.version = f.version;
  p.protocol = f.protocol;
  p.identification = f.identification;
  p.addresses = f.addresses;
  p.started = now;
  return p;
}

FragmentReassembly::Outcome FragmentReassembly::add_fragment(const Fragment& f, std::size_t max_pending,
                                                             Clock::time_point now) {
  // Expiring first keeps a new fragment from joining a stale entry that has the same
  // identification.
  expire(now);
  Pending& entry = pending_for(f, max_pending, now);
  const uint32_t begin = f.offset;
  const uint32_t end = begin + static_cast<uint32_t>(f.data.size());
  // Ranges are half-open, so [0, 1256) and [1256, 2512) only touch. A repeated fragment does
  // overlap and costs the whole entry.
  const bool overlaps = std::any_of(entry.ranges.begin(), entry.ranges.end(),
                                    [&](const auto& r) { return begin < r.second && r.first < end; });
  // Once the last fragment has fixed the total, nothing may reach beyond it and no other last
  // fragment may end elsewhere.
  const bool past_end = entry.last_seen && (end > entry.total || (!f.more && end != entry.total));
  // The opposite order: a last fragment that ends before data already held contradicts it.
  const bool short_end = !f.more && std::any_of(entry.ranges.begin(), entry.ranges.end(),
                                                [&](const auto& r) { return r.second > end; });
  // The size limit is tested before the resize below, so an offset can't grow the buffer past one
  // IP packet. Refusal removes the entry even if this fragment has just created it.
  if (overlaps || past_end || short_end || end > data_limit(f.version)) {
    std::erase_if(pending_, [&entry](const Pending& p) { return &p == &entry; });
    return {Step::Refused, {}};
  }
  if (!f.more) {
    entry.last_seen = true;
    entry.total = end;
  }
  // The rebuilt packet takes its header from the fragment at offset 0, whenever that arrives,
  // since later IPv4 fragments may lack some options.
  if (begin == 0) entry.header.assign(f.header.begin(), f.header.end());
  // Fragments may arrive in any order. Gaps are zero-filled for now, and `received` tells whether
  // they remain.
  if (entry.data.size() < end) entry.data.resize(end);
  std::copy(f.data.begin(), f.data.end(), entry.data.begin() + begin);
  entry.ranges.emplace_back(begin, end);
  entry.received += end - begin;
  // Ranges don't overlap and none passes the total, so equal counts mean there is no gap: 1256 +
  // 1256 + 488 = 3000.
  if (!entry.last_seen || entry.received != entry.total || entry.header.empty()) return {Step::Held, {}};
  const std::span<const uint8_t> whole = complete(entry);
  // The entry can go now because the result views complete_, not the entry. The caller must finish
  // with the packet before another one is completed.
  std::erase_if(pending_, [&entry](const Pending& p) { return &p == &entry; });
  if (whole.empty()) return {Step::Refused, {}};
  return {Step::Whole, whole};
}

// The packet of a complete entry: the first fragment's header made whole
// again, then the data; empty when it would exceed the largest IP packet.
std::span<const uint8_t> FragmentReassembly::complete(Pending& entry) {
  const std::size_t size = entry.header.size() + entry.total;
  if (size > largest_ip_packet(entry.version)) return {};
  complete_.assign(entry.header.begin(), entry.header.end());
  complete_.insert(complete_.end(), entry.data.begin(), entry.data.begin() + entry.total);
  if (entry.version == 4) {
    core::store_be16(&complete_[2], static_cast<uint32_t>(size));
    // Clears the flags and the offset, so the result no longer reads as a fragment. The checksum
    // follows once both fields are final.
    core::store_be16(&complete_[6], 0);
    store_ipv4_header_checksum({complete_.data(), entry.header.size()});
  } else {
    // The IPv6 payload length leaves out the fixed header, and the fragment header is gone, so the
    // data size alone is stored.
    core::store_be16(&complete_[4], entry.total);
    complete_[6] = entry.protocol;
  }
  return complete_;
}

}  // namespace zelpor::awg
