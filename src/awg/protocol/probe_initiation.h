// The datagram the endpoint probes send to find out whether a
// WireGuard-style peer listens on a UDP port: a handshake initiation of
// kInitiationLen bytes whose type, sender index and MAC1 are well formed
// for the peer's public key while every encrypted field is random. A peer
// checks MAC1 first and answers a valid one with a handshake response or,
// under load, a cookie reply.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelpor::awg {

// Type 1 and three zero bytes, a random sender index, random ephemeral,
// encrypted static and encrypted timestamp bytes, MAC1 under
// HASH("mac1----" || peer key), MAC2 zero (the layout of handshake.h). A key
// text that is not standard Base64 of 32 bytes means the WARP peer's key.
std::vector<uint8_t> build_wg_initiation_probe(std::string_view peer_public_key_base64);

// The probe initiation for the WARP peer's key.
std::vector<uint8_t> build_warp_probe_initiation();

}  // namespace zelpor::awg
