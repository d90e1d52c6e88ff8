/*
 * Turns a profile into the prefixes, header bytes and message types of its datagrams. The
 * initiation header and transport type come from the profile in both modes; the standard mode
 * returns early and so keeps the struct's defaults for the rest.
 */
#include "awg/protocol/framing.h"

#include "awg/profile/warp.h"
#include "core/byte_order.h"

namespace zelpor::awg {
namespace {

bool uses_standard_wireguard(const AwgConfig& config) {
  const AwgObfuscation& o = config.obfuscation;
  if (o.h1 != 1) return false;
  if (is_warp_peer_key(config.peer_public_key)) return true;
  return o.reserved.has_value() && is_warp_endpoint_host(config.endpoint);
}

}  // namespace

Framing framing(const AwgConfig& config) {
  const AwgObfuscation& o = config.obfuscation;
  Framing f;
  f.standard_wireguard = uses_standard_wireguard(config);
  if (o.reserved) {
    // With h1 = 1 and reserved bytes 10, 20, 30 the header is 1, 10, 20, 30.
    f.initiation_header = {static_cast<uint8_t>(o.h1), (*o.reserved)[0], (*o.reserved)[1], (*o.reserved)[2]};
  } else {
    core::store_le32(f.initiation_header.data(), o.h1);
  }
  f.transport_type = o.h4;
  if (f.standard_wireguard) return f;  // prefixes 0, types 2 and 3
  f.initiation_prefix = static_cast<std::size_t>(o.s1);
  f.response_prefix = static_cast<std::size_t>(o.s2);
  f.response_type = o.h2;
  f.cookie_type = o.h3;
  return f;
}

}  // namespace zelpor::awg
