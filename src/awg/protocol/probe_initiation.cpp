/*
 * Fills a zeroed initiation from front to back and computes MAC1 last, because it covers all the
 * bytes before it.
 */
#include "awg/protocol/probe_initiation.h"

#include <algorithm>
#include <span>

#include "core/random.h"
#include "awg/profile/encoding.h"
#include "awg/profile/warp.h"
#include "awg/protocol/handshake.h"
#include "awg/protocol/noise.h"

namespace zelpor::awg {
namespace {

constexpr uint8_t kMessageTypeInitiation = 1;
constexpr std::size_t kSenderIndexOffset = 4;
constexpr std::size_t kSenderIndexLen = 4;
constexpr std::size_t kEphemeralOffset = 8;

// Does not report a bad key: text that fails to decode, or decodes to another length than
// kX25519KeyLen, selects the WARP key.
PublicKey peer_key_of(std::string_view key_text) {
  auto decoded = decode_base64(key_text);
  if (!decoded.ok() || decoded.value().size() != kX25519KeyLen) return warp_peer_public_key_bytes();
  PublicKey key;
  std::copy(decoded.value().begin(), decoded.value().end(), key.begin());
  return key;
}

}  // namespace

std::vector<uint8_t> build_wg_initiation_probe(std::string_view peer_public_key_base64) {
  const PublicKey peer_key = peer_key_of(peer_public_key_base64);
  // The zero fill also supplies the three bytes after the type and the MAC2 field, which nothing
  // below writes.
  std::vector<uint8_t> message(kInitiationLen, 0);
  message[0] = kMessageTypeInitiation;
  const std::span<uint8_t> bytes(message);
  core::random_bytes(bytes.subspan(kSenderIndexOffset, kSenderIndexLen));
  // One call covers the ephemeral and both encrypted fields, up to where MAC1 starts.
  core::random_bytes(bytes.subspan(kEphemeralOffset, kInitiationMac1Offset - kEphemeralOffset));
  const Mac mac1 = message_mac(label_key(kLabelMac1, peer_key), bytes.first(kInitiationMac1Offset));
  std::copy(mac1.begin(), mac1.end(), bytes.begin() + kInitiationMac1Offset);
  return message;
}

std::vector<uint8_t> build_warp_probe_initiation() { return build_wg_initiation_probe(warp_peer_public_key); }

}  // namespace zelpor::awg
