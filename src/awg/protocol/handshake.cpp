/*
 * Builds the initiator's first handshake message and turns the peer's answer into transport keys.
 * A chaining key and a running hash pass through both: create_initiation leaves them in the
 * PendingInitiation, and consume_response continues from there with the same profile. Each step
 * must mix the same values in the same order as the responder, or the next AEAD fails to open.
 * MACs are added last, over the finished message bytes, and set_initiation_mac2 can later replace
 * the second one in place.
 */
#include "awg/protocol/handshake.h"

#include <fmt/format.h>

#include <algorithm>

#include "awg/primitives/aead.h"
#include "core/random.h"
#include "awg/protocol/framing.h"
#include "core/byte_order.h"
#include "core/log.h"

namespace zelpor::awg {
namespace {

// The handshake state after the responder's static key: C = HASH(name),
// H = HASH(HASH(C || identifier) || S_r).
struct NoiseState {
  Key32 chaining_key;
  Hash32 hash;
};

NoiseState initial_state(const PublicKey& responder) noexcept {
  const Hash32 c = blake2s_hash(text_bytes(kNoiseConstruction));
  const Hash32 h = mix_hash(mix_hash(c, text_bytes(kNoiseIdentifier)), responder);
  return {Key32(c), h};
}

// (C, k) = KDF2(C, input): the next chaining key and a message key.
AeadKey mix_key(Key32& chaining_key, std::span<const uint8_t> input) noexcept {
  // The old chaining key is overwritten, so each call yields a new message key. That is why the
  // seals below can all use nonce 0.
  auto [c, k] = kdf2(chaining_key.bytes(), input);
  chaining_key = c;
  return AeadKey(k.bytes());
}

}  // namespace

Tai64n tai64n(std::chrono::system_clock::time_point now) noexcept {
  using namespace std::chrono;
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  const auto since_epoch = now.time_since_epoch();
  // A time at or before the epoch leaves both parts zero, so a negative count is never cast to
  // unsigned.
  if (since_epoch.count() > 0) {
    const auto whole = duration_cast<std::chrono::seconds>(since_epoch);
    seconds = static_cast<uint64_t>(whole.count());
    // The remainder after whole seconds is below one second, so its nanoseconds fit 32 bits.
    nanos = static_cast<uint32_t>(duration_cast<nanoseconds>(since_epoch - whole).count());
  }
  const uint64_t label = (uint64_t{1} << 62) + 10 + seconds;
  Tai64n out{};
  // The shift runs from 56 down to 0, most significant byte first, so labels compare bytewise in
  // time order. For 0 seconds the eight bytes are 40 00 00 00 00 00 00 0a in hex.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

Mac message_mac(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept {
  Mac out;
  blake2s(key, data, out);
  return out;
}

rt::Result<PendingInitiation, std::string> create_initiation(const AwgConfig& config, uint32_t sender_index,
                                                             const std::optional<Cookie>& cookie) {
  const Framing f = framing(config);
  const AwgObfuscation& o = config.obfuscation;
  const PublicKey& responder = config.peer_public_key;
  PendingInitiation pending;
  pending.sender_index = sender_index;

  auto [chaining_key, hash] = initial_state(responder);
  // A new ephemeral key is drawn for every initiation. It is clamped before the public key is
  // derived, so the stored private key is the one used in both messages.
  core::random_bytes(pending.ephemeral_private.bytes());
  clamp_scalar(pending.ephemeral_private.bytes());
  pending.ephemeral_public = x25519_public_key(pending.ephemeral_private.bytes());
  hash = mix_hash(hash, pending.ephemeral_public);
  chaining_key = kdf1(chaining_key.bytes(), pending.ephemeral_public);

  // This key depends on the ephemeral private key and the responder's static key, so the sender's
  // static public key travels encrypted.
  const AeadKey static_key =
      mix_key(chaining_key, x25519(pending.ephemeral_private.bytes(), responder).bytes());
  // The hash so far is the associated data, and the ciphertext is mixed in only afterwards. The
  // responder has to open with the hash from before this field.
  auto encrypted_static = aead_seal(static_key, 0, hash, config.public_key);
  if (!encrypted_static) return rt::err(aead_failure_text());
  hash = mix_hash(hash, *encrypted_static);

  // The second exchange uses both static keys, which ties the timestamp to the owner of
  // config.private_key.
  const AeadKey timestamp_key = mix_key(chaining_key, x25519(config.private_key.bytes(), responder).bytes());
  auto encrypted_timestamp = aead_seal(timestamp_key, 0, hash, tai64n(std::chrono::system_clock::now()));
  if (!encrypted_timestamp) return rt::err(aead_failure_text());
  hash = mix_hash(hash, *encrypted_timestamp);

  if (f.standard_wireguard && !o.reserved) {
    core::log_warn(
        "create_initiation: Cloudflare WARP profile missing reserved client_id (3 bytes) in "
        "handshake initiation header");
  }
  const std::size_t trailer = o.random_trailers ? core::random_in_range(kTrailerMin, kTrailerMax) : 0;
  std::vector<uint8_t>& packet = pending.packet;
  // Prefix and trailer lie outside the message: with a 10-byte prefix and a 20-byte trailer the
  // packet has 178 bytes and m points at byte 10. Offsets and MACs count from m.
  packet.resize(f.initiation_prefix + kInitiationLen + trailer);
  core::random_bytes(std::span(packet).first(f.initiation_prefix));
  uint8_t* m = packet.data() + f.initiation_prefix;
  std::copy(f.initiation_header.begin(), f.initiation_header.end(), m);
  core::store_le32(m + 4, sender_index);
  std::copy(pending.ephemeral_public.begin(), pending.ephemeral_public.end(), m + 8);
  std::copy(encrypted_static->begin(), encrypted_static->end(), m + 40);
  std::copy(encrypted_timestamp->begin(), encrypted_timestamp->end(), m + 88);
  // MAC1 covers bytes 0 to 116, so every field before it must already be written. It is also kept
  // in pending, as a cookie reply can't be opened without it.
  pending.mac1 = message_mac(label_key(kLabelMac1, responder), std::span(m, kInitiationMac1Offset));
  std::copy(pending.mac1.begin(), pending.mac1.end(), m + kInitiationMac1Offset);
  Mac mac2{};
  // MAC2 covers bytes 0 to 132, which include MAC1, so it has to follow the copy of MAC1.
  if (cookie && !o.disable_cookies) mac2 = message_mac(*cookie, std::span(m, kInitiationMac2Offset));
  std::copy(mac2.begin(), mac2.end(), m + kInitiationMac2Offset);
  core::random_bytes(std::span(m + kInitiationLen, trailer));

  pending.chaining_key = chaining_key;
  pending.hash = hash;
  return pending;
}

rt::Result<PendingInitiation, std::string> create_initiation_with_cookie(const AwgConfig& config,
                                                                         uint32_t sender_index) {
  return create_initiation(config, sender_index, lookup_cookie(config.peer_public_key));
}

rt::Result<std::unique_ptr<TransportKeys>, std::string> consume_response(const PendingInitiation& pending,
                                                                         const AwgConfig& config,
                                                                         std::span<const uint8_t> datagram) {
  const Framing f = framing(config);
  const std::size_t needed = f.response_prefix + kResponseLen;
  if (datagram.size() < needed) {
    return rt::err(fmt::format("AWG response too short: {} bytes (expected >= {})", datagram.size(), needed));
  }
  // Narrowing to exactly 92 bytes drops the prefix and anything behind the message, so the fixed
  // offsets below hold.
  const auto m = datagram.subspan(f.response_prefix, kResponseLen);
  const uint32_t type = core::load_le32(m.data());
  if (type != f.response_type) {
    return rt::err(
        fmt::format("AWG response message type mismatch: {} (expected H2={})", type, f.response_type));
  }
  const uint32_t receiver = core::load_le32(m.data() + 8);
  if (receiver != pending.sender_index) {
    return rt::err(fmt::format("AWG receiver index mismatch: got {}, expected local {}", receiver,
                               pending.sender_index));
  }
  // The response's MAC1 is keyed with our own public key, unlike the initiation's. Checking it
  // before the X25519 steps turns away mismatched datagrams at the cost of a hash.
  const Mac mac1 = message_mac(label_key(kLabelMac1, config.public_key), m.first(60));
  if (!equal_constant_time(mac1, m.subspan(60, kMacLen))) {
    return rt::err(std::string("AWG response MAC1 verification failed"));
  }

  const auto responder_ephemeral = m.subspan<12, kX25519KeyLen>();
  // Work goes on in local copies. A response that fails leaves pending as it was, and a later
  // valid one can still be consumed.
  Hash32 hash = mix_hash(pending.hash, responder_ephemeral);
  Key32 chaining_key = kdf1(pending.chaining_key.bytes(), responder_ephemeral);
  // Two exchanges with the responder's ephemeral key follow, first with our ephemeral key and then
  // with our static one. Swapping them would give a different chaining key.
  chaining_key =
      kdf1(chaining_key.bytes(), x25519(pending.ephemeral_private.bytes(), responder_ephemeral).bytes());
  chaining_key = kdf1(chaining_key.bytes(), x25519(config.private_key.bytes(), responder_ephemeral).bytes());
  // Without a preshared key a default Key32 goes through the same KDF step, so the sequence is the
  // same for every profile.
  const Key32 preshared = config.preshared_key.value_or(Key32{});
  auto [c, tau, k] = kdf3(chaining_key.bytes(), preshared.bytes());
  // tau enters the hash before the tag is checked, so a differing preshared key makes the opening
  // fail.
  hash = mix_hash(hash, tau.bytes());
  const auto encrypted_nothing = m.subspan(44, kAeadTagLen);
  // The 16 bytes are a tag alone: what opens is always the empty payload.
  if (!aead_open(AeadKey(k.bytes()), 0, hash, encrypted_nothing)) return rt::err(aead_failure_text());

  // The first output is the initiator's sending key and the second its receiving key; the
  // responder uses them the other way round.
  auto [send_key, recv_key] = kdf2(c.bytes(), {});
  auto keys = derive_transport_keys(send_key.bytes(), recv_key.bytes(), pending.sender_index,
                                    core::load_le32(m.data() + 4));
  keys->obfuscation = config.obfuscation;
  keys->mtu = config.mtu.value_or(kDefaultMtu);
  return keys;
}

// The prefix length must be the one the packet was built with, because it locates both the bytes
// under the MAC and the place to write. MAC1 is left alone since it does not cover MAC2. A packet
// that is too short is refused before anything is written.
rt::Status<std::string> set_initiation_mac2(std::span<uint8_t> packet, std::size_t prefix_length,
                                            const Cookie& cookie) {
  const std::size_t needed = prefix_length + kInitiationLen;
  if (packet.size() < needed) {
    return rt::err(fmt::format("Initiation packet too short for MAC2: {} bytes (expected >= {})",
                               packet.size(), needed));
  }
  const auto m = packet.subspan(prefix_length, kInitiationLen);
  const Mac mac2 = message_mac(cookie, m.first(kInitiationMac2Offset));
  std::copy(mac2.begin(), mac2.end(), m.begin() + kInitiationMac2Offset);
  return rt::ok_status;
}

}  // namespace zelpor::awg
