// How a profile frames its messages on the wire: the random prefix before
// an initiation and before a response, the initiation's four header bytes,
// and the message types of the response, the cookie reply and transport
// data. Every writer and reader of handshake and transport datagrams takes
// these values from `framing`, so an initiation, the MAC2 rewrite of it,
// the classification of the peer's answers and the session's rekeys always
// agree.
//
// Cloudflare WARP peers speak standard WireGuard framing (no prefixes,
// response type 2, cookie type 3) whatever the profile's S1/S2 and H2/H3
// say. A profile gets that framing when h1 is 1 and either its peer key is
// the WARP key, or its endpoint host is a WARP host and it carries the
// `reserved` client_id bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "awg/profile/profile.h"

namespace zelpor::awg {

struct Framing {
  bool standard_wireguard = false;  // the WARP framing above
  std::size_t initiation_prefix = 0;
  std::size_t response_prefix = 0;
  // The low byte of h1 and the three `reserved` bytes when the profile has
  // them, else h1 little-endian.
  std::array<uint8_t, 4> initiation_header{};
  uint32_t response_type = 2;
  uint32_t cookie_type = 3;
  uint32_t transport_type = 4;  // h4 in every case; transport data has no prefix
};

Framing framing(const AwgConfig& config);

}  // namespace zelpor::awg
