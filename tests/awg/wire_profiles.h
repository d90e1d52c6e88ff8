// Profiles for the handshake and transport tests: a fresh own key pair and
// a given peer, speaking plain WireGuard until a test changes its
// obfuscation.
#pragma once

#include <algorithm>
#include <array>

#include "core/random.h"
#include "awg/primitives/x25519.h"
#include "awg/profile/profile.h"

namespace zelpor::awg::test {

inline AwgConfig client_profile(const std::array<uint8_t, 32>& peer_public_key,
                                std::string endpoint = "127.0.0.1:51820") {
  AwgConfig config;
  config.profile_name = "test";
  config.endpoint = std::move(endpoint);
  core::random_bytes(config.private_key.bytes());
  config.public_key = x25519_public_key(config.private_key.bytes());
  std::copy(peer_public_key.begin(), peer_public_key.end(), config.peer_public_key.begin());
  config.ipv4_address = {10, 9, 0, 2};
  return config;
}

}  // namespace zelpor::awg::test
