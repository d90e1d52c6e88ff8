// A datagram that answers our handshake initiation: taken as the peer's
// response and as a cookie reply. Byte 0 picks plain WireGuard framing or
// AmneziaWG's obfuscation (other message types, a response prefix); the
// rest is the datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "awg/primitives/x25519.h"
#include "awg/protocol/cookie.h"
#include "awg/protocol/framing.h"
#include "awg/protocol/handshake.h"
#include "fuzz_check.h"

using namespace zelpor;
using namespace zelpor::awg;

namespace {

AwgConfig profile(bool obfuscated) {
  AwgConfig config;
  config.profile_name = "fuzz";
  config.endpoint = "127.0.0.1:51820";
  std::fill(config.private_key.bytes().begin(), config.private_key.bytes().end(), uint8_t{0x11});
  config.public_key = x25519_public_key(config.private_key.bytes());
  std::array<uint8_t, 32> peer_private{};
  peer_private.fill(0x22);
  config.peer_public_key = x25519_public_key(peer_private);
  config.ipv4_address = {10, 9, 0, 2};
  if (obfuscated) {
    AwgObfuscation& o = config.obfuscation;
    o.s1 = 40;
    o.s2 = 24;
    o.h1 = 0x11223344;
    o.h2 = 0x55667788;
    o.h3 = 0x0A0B0C0D;
    o.h4 = 0x01020304;
  }
  return config;
}

struct Initiator {
  AwgConfig config;
  PendingInitiation pending;
};

const Initiator& initiator(bool obfuscated) {
  static const Initiator plain{profile(false),
                               create_initiation(profile(false), 0x1234, std::nullopt).value()};
  static const Initiator hidden{profile(true),
                                create_initiation(profile(true), 0x1234, std::nullopt).value()};
  return obfuscated ? hidden : plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Initiator& ours = initiator(data[0] & 1);
  const std::span<const uint8_t> datagram(data + 1, size - 1);
  auto keys = consume_response(ours.pending, ours.config, datagram);
  fuzz::check(!keys || *keys != nullptr, "an accepted response gives a keypair");
  (void)consume_cookie_reply(ours.config.peer_public_key, framing(ours.config).cookie_type,
                             ours.pending.sender_index, ours.pending.mac1, datagram);
  return 0;
}
