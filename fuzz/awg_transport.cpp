// Transport data between us and the tunnel peer. Byte 0 picks the case:
// the rest taken as a received datagram, or as a counter (8 bytes) and an
// IP packet sent both ways. The peer's side is written here from the
// protocol on libsodium's ChaCha20-Poly1305 (tests/awg's reference): the
// nonce is 4 zero bytes and the counter little-endian, the 16-byte header
// (type, receiver index, counter) goes in clear with no associated data,
// and the plaintext is the packet with zeros up to a multiple of 16.
// - What the peer sealed under a counter opens with our keys exactly when
//   the counter is below the limit and the plaintext holds an IP packet the
//   trim reads, and then to a prefix of it (a packet cut at its own
//   length), or to all of it and the zero padding after it.
// - What we seal the peer opens, under our first counter, to the packet
//   and zeros after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "awg/protocol/ip_packet.h"
#include "awg/protocol/transport.h"
#include "awg/reference_crypto.h"
#include "core/byte_order.h"
#include "fuzz_check.h"

using namespace zelpor;
using namespace zelpor::awg;

namespace {

constexpr peer::Bytes32 kOurSendKey{1, 2, 3, 4};
constexpr peer::Bytes32 kOurReceiveKey{5, 6, 7, 8};
constexpr uint32_t kOurIndex = 7;
constexpr uint32_t kPeerIndex = 9;
constexpr uint32_t kTransportType = 4;
constexpr std::size_t kPaddingMultiple = 16;
constexpr std::size_t kCounterLength = 8;

bool is_packet_then_zeros(std::span<const uint8_t> opened, std::span<const uint8_t> packet) {
  const std::size_t common = std::min(opened.size(), packet.size());
  return std::equal(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(common), packet.begin()) &&
         std::all_of(opened.begin() + static_cast<std::ptrdiff_t>(common), opened.end(),
                     [](uint8_t b) { return b == 0; });
}

// The peer's datagram: header, then the padded packet sealed under the
// counter.
peer::Bytes peer_datagram(uint64_t counter, std::span<const uint8_t> packet) {
  peer::Bytes plaintext(packet.begin(), packet.end());
  plaintext.resize((plaintext.size() + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple);
  peer::Bytes datagram(kTransportHeaderLen);
  core::store_le32(datagram.data(), kTransportType);
  core::store_le32(datagram.data() + 4, kOurIndex);
  core::store_le64(datagram.data() + 8, counter);
  const peer::Bytes sealed = peer::aead_seal(kOurReceiveKey, counter, plaintext, {});
  datagram.insert(datagram.end(), sealed.begin(), sealed.end());
  return datagram;
}

void peer_to_us(uint64_t counter, std::span<const uint8_t> packet) {
  auto ours = derive_transport_keys(kOurSendKey, kOurReceiveKey, kOurIndex, kPeerIndex);
  const peer::Bytes datagram = peer_datagram(counter, packet);
  const auto opened = decapsulate_transport(*ours, kTransportType, datagram);
  peer::Bytes plaintext(packet.begin(), packet.end());
  plaintext.resize(datagram.size() - kTransportOverhead);
  const bool readable = counter < kRejectAfterMessages && trim_decrypted_ip_packet(plaintext).ok();
  fuzz::check(opened.ok() == readable, "what the peer sealed opens unless its counter or packet is refused");
  if (opened)
    fuzz::check(is_packet_then_zeros(opened.value(), packet), "what the peer sealed opens to the packet");
}

void us_to_peer(std::span<const uint8_t> packet) {
  auto ours = derive_transport_keys(kOurSendKey, kOurReceiveKey, kOurIndex, kPeerIndex);
  std::vector<uint8_t> datagram;
  if (!encapsulate_transport(*ours, kTransportType, packet, datagram)) return;
  fuzz::check(datagram.size() >= kTransportOverhead && core::load_le32(datagram.data()) == kTransportType &&
                  core::load_le32(datagram.data() + 4) == kPeerIndex &&
                  core::load_le64(datagram.data() + 8) == 0,
              "our datagram's header names the type, the peer's index and our first counter");
  const auto opened =
      peer::aead_open(kOurSendKey, 0, std::span<const uint8_t>(datagram).subspan(kTransportHeaderLen), {});
  fuzz::check(opened && opened->size() >= packet.size() && is_packet_then_zeros(*opened, packet),
              "the peer opens what we seal to the packet and zeros");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto ours = derive_transport_keys(kOurSendKey, kOurReceiveKey, kOurIndex, kPeerIndex);
    (void)decapsulate_transport(*ours, kTransportType, rest);
    return 0;
  }
  if (rest.size() < kCounterLength) return 0;
  const std::span<const uint8_t> packet = rest.subspan(kCounterLength);
  peer_to_us(core::load_le64(rest.data()), packet);
  us_to_peer(packet);
  return 0;
}
