// The far end of the SOCKS5 UDP tests and benchmark: X25519 keys from
// OpenSSL, and the engine's AmneziaWG profile for a peer on 127.0.0.1,
// by default the wireguard-go peer (tests/awg/wireguard_go.h) whose TUN
// holds 10.9.0.1/24.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string>

#include "support/wireguard_go.h"

namespace zelpor::test {

struct X25519KeyPair {
  std::array<uint8_t, 32> private_key{};
  std::array<uint8_t, 32> public_key{};
};

inline X25519KeyPair new_x25519_key_pair() {
  X25519KeyPair k;
  RAND_bytes(k.private_key.data(), static_cast<int>(k.private_key.size()));
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.private_key.data(), k.private_key.size());
  size_t len = k.public_key.size();
  EVP_PKEY_get_raw_public_key(key, k.public_key.data(), &len);
  EVP_PKEY_free(key);
  return k;
}

// The profile as a user writes it: the engine is 10.9.0.2 in the tunnel
// (with `ipv6`, fd00:9::2 too), the peer on loopback at `peer_port`; an
// MTU line when one is given.
inline std::string engine_profile(const X25519KeyPair& engine, const std::array<uint8_t, 32>& peer_public,
                                  uint16_t peer_port = zelpor::test::kWgListenPort, bool ipv6 = false,
                                  int mtu = 0) {
  return "[Interface]\nPrivateKey = " + awg::test::base64_of(engine.private_key) + "\nAddress = 10.9.0.2/32" +
         (ipv6 ? ", fd00:9::2/128" : "") + (mtu != 0 ? "\nMTU = " + std::to_string(mtu) : std::string()) +
         "\n\n[Peer]\nPublicKey = " + awg::test::base64_of(peer_public) +
         "\nEndpoint = 127.0.0.1:" + std::to_string(peer_port) + "\n";
}

}  // namespace zelpor::test
