// The datagrams a dial sends before each handshake initiation: `jc` junk
// datagrams of random bytes, then the profile's I1 camouflage datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "awg/profile/profile.h"

namespace zelpor::awg {

// The length of one junk datagram: uniform in jmin..jmax when jmax > jmin,
// else the larger of jmin and 40.
uint64_t junk_length(const AwgObfuscation& obfuscation);

struct PreambleDatagram {
  std::vector<uint8_t> bytes;
  std::chrono::milliseconds pause;  // to wait after sending it
};

// In wire order: the junk datagrams, each followed by 1 ms, then I1
// followed by 2 ms. Empty when the profile has neither.
std::vector<PreambleDatagram> handshake_preamble(const AwgObfuscation& obfuscation);

}  // namespace zelpor::awg
