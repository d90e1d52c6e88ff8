/*
 * Builds a handshake initiation that carries a valid mac1 for a peer's key but no real handshake.
 * The buffer starts as zeros, the random fields are filled in, and mac1 is computed last over all
 * that precedes it.
 */
#include "awg/probe_initiation.h"

#include <span>

#include "awg/blake2s.h"
#include "awg/encoding.h"
#include "awg/noise.h"
#include "awg/random.h"
#include "awg/warp.h"

namespace zelpor::awg {
namespace {

constexpr uint8_t kMessageTypeInitiation = 1;
constexpr std::size_t kSenderIndexOffset = 4;
constexpr std::size_t kRandomFieldsOffset = 8;
constexpr std::size_t kMacLen = 16;

// Both paths return a vector of their own, so the shared WARP key is copied.
std::vector<uint8_t> peer_key_bytes(std::string_view key_text) {
  auto decoded = decode_base64(key_text);
  if (decoded.ok()) return std::move(decoded).value();
  const PublicKey& warp = warp_peer_public_key_bytes();
  return {warp.begin(), warp.end()};
}

}  // namespace

std::vector<uint8_t> build_wg_initiation_probe(std::string_view peer_public_key_base64) {
  const std::vector<uint8_t> peer_key = peer_key_bytes(peer_public_key_base64);
  std::vector<uint8_t> message(PROBE_INITIATION_LEN, 0);
  message[0] = kMessageTypeInitiation;
  const std::span<uint8_t> bytes(message);
  random_bytes(bytes.subspan(kSenderIndexOffset, 4));
  // Fills bytes 8..115, which is 108 = 32 + 48 + 28 bytes.
  random_bytes(bytes.subspan(kRandomFieldsOffset, PROBE_INITIATION_MAC1_OFFSET - kRandomFieldsOffset));

  Blake2s mac1_key_hash(BLAKE2S_HASH_LEN);
  mac1_key_hash.update(std::span(reinterpret_cast<const uint8_t*>(LABEL_MAC1.data()), LABEL_MAC1.size()));
  mac1_key_hash.update(peer_key);
  Hash32 mac1_key;
  mac1_key_hash.finish(mac1_key);
  // This must follow the random fills, since a later change to bytes 0..115 would make mac1 wrong.
  // It fills bytes 116..131; bytes 132..147 keep their zeros.
  blake2s(mac1_key, bytes.first(PROBE_INITIATION_MAC1_OFFSET), bytes.subspan(PROBE_INITIATION_MAC1_OFFSET, kMacLen));
  return message;
}

std::vector<uint8_t> build_warp_probe_initiation() { return build_wg_initiation_probe(warp_peer_public_key); }

}  // namespace zelpor::awg
