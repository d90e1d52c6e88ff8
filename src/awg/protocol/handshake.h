// The handshake messages of the initiator: the Noise IKpsk2 initiation and
// the response that turns it into a transport keypair, with the profile's
// obfuscation (random prefixes, message types, the `reserved` header bytes,
// a random trailer, MAC2 switched off).
//
// Initiation, after a prefix of `framing().initiation_prefix` random bytes:
//   0    header: the low byte of h1 and the three reserved bytes, or h1
//   4    sender index
//   8    ephemeral public key E
//   40   AEAD(S_i), 48 bytes
//   88   AEAD(TAI64N), 28 bytes
//   116  MAC1 = MAC(HASH("mac1----" || S_r), bytes 0..116)
//   132  MAC2 = MAC(cookie, bytes 0..132), or zero
//   148  16..48 random trailer bytes, only with `random_trailers`
//
// Response, after a prefix of `framing().response_prefix` bytes:
//   0 type, 4 the peer's sender index, 8 receiver index, 12 E_r,
//   44 AEAD(empty), 60 MAC1 under HASH("mac1----" || S_i), 76 MAC2
//   (ignored); at least 92 bytes, anything behind them is ignored.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "awg/primitives/blake2s.h"
#include "awg/primitives/secret.h"
#include "awg/primitives/x25519.h"
#include "awg/profile/profile.h"
#include "awg/protocol/cookie.h"
#include "awg/protocol/noise.h"
#include "awg/protocol/transport.h"
#include "runtime/result.h"

namespace zelpor::awg {

inline constexpr std::size_t kInitiationLen = 148;
inline constexpr std::size_t kInitiationMac1Offset = 116;
inline constexpr std::size_t kInitiationMac2Offset = 132;
inline constexpr std::size_t kResponseLen = 92;
inline constexpr std::size_t kTrailerMin = 16;
inline constexpr std::size_t kTrailerMax = 48;
inline constexpr std::size_t kTai64nLen = 12;

using Tai64n = std::array<uint8_t, kTai64nLen>;

// 2^62 + 10 + the Unix seconds, big-endian, then the nanoseconds of that
// second, big-endian; a clock before the epoch counts as the epoch.
Tai64n tai64n(std::chrono::system_clock::time_point now) noexcept;

// The protocol's MAC: BLAKE2s keyed with `key`, 16 bytes.
Mac message_mac(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept;

// One initiation that was sent, kept until its response or cookie reply
// arrives or its sender gives up on it.
struct PendingInitiation {
  Key32 ephemeral_private;  // e, clamped
  PublicKey ephemeral_public{};
  Key32 chaining_key;  // C after the initiation
  Hash32 hash{};       // H after the initiation
  Mac mac1{};          // the associated data of a cookie reply
  uint32_t sender_index = 0;
  // The whole datagram as sent (prefix, message, MACs, trailer), for
  // retransmission and the MAC2 rewrite.
  std::vector<uint8_t> packet;
};

// Builds an initiation to the profile's peer with MAC2 under `cookie`
// (zero without one, or when the profile disables cookies).
rt::Result<PendingInitiation, std::string> create_initiation(const AwgConfig& config, uint32_t sender_index,
                                                             const std::optional<Cookie>& cookie);

// The same with the peer's fresh cookie from the cookie table, if any.
rt::Result<PendingInitiation, std::string> create_initiation_with_cookie(const AwgConfig& config,
                                                                         uint32_t sender_index);

// Checks a response to `pending` and derives the transport keypair: the
// initiator's send and receive keys, local index = the pending sender index,
// peer index = the responder's, the profile's obfuscation and MTU.
rt::Result<std::unique_ptr<TransportKeys>, std::string> consume_response(const PendingInitiation& pending,
                                                                         const AwgConfig& config,
                                                                         std::span<const uint8_t> datagram);

// Rewrites MAC2 of an initiation built with `prefix_length` prefix bytes
// under `cookie`; a trailer stays as it is.
rt::Status<std::string> set_initiation_mac2(std::span<uint8_t> packet, std::size_t prefix_length,
                                            const Cookie& cookie);

}  // namespace zelpor::awg
