// The datagram the endpoint probes send to find out whether a
// WireGuard-style peer listens on a UDP port: a 148-byte handshake
// initiation whose type, sender index and mac1 are well formed for the
// peer's public key while every encrypted field is random. A peer checks
// mac1 first and answers a valid one with a handshake response or, under
// load, a cookie reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zelpor::awg {

inline constexpr std::size_t PROBE_INITIATION_LEN = 148;
inline constexpr std::size_t PROBE_INITIATION_MAC1_OFFSET = 116;

// Layout (little-endian): type 1, three zero bytes, a random sender index,
// random ephemeral (32), encrypted static (48) and encrypted timestamp
// (28) bytes, mac1 over bytes 0..115 keyed with HASH("mac1----" || peer
// key), mac2 zero. A key text that is not standard Base64 is replaced by
// the WARP peer's key.
std::vector<uint8_t> build_wg_initiation_probe(std::string_view peer_public_key_base64);

// The probe initiation for the WARP peer's key.
std::vector<uint8_t> build_warp_probe_initiation();

}  // namespace zelpor::awg
