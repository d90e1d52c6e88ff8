/*
 * Builds the datagrams that precede a handshake initiation, each paired with its pause; waiting
 * and sending are left to the caller.
 */
#include "awg/profile/camouflage.h"

#include <algorithm>

#include "core/random.h"

namespace zelpor::awg {
namespace {

constexpr uint64_t kJunkFixedMin = 40;
constexpr std::chrono::milliseconds kJunkPause{1};
constexpr std::chrono::milliseconds kI1Pause{2};

}  // namespace

uint64_t junk_length(const AwgObfuscation& o) {
  // With jmin 0 and jmax 0 the result is 40; with both at 100 it is 100.
  return o.jmax > o.jmin ? core::random_in_range(o.jmin, o.jmax) : std::max(o.jmin, kJunkFixedMin);
}

std::vector<PreambleDatagram> handshake_preamble(const AwgObfuscation& o) {
  std::vector<PreambleDatagram> out;
  out.reserve(o.jc + 1);
  for (uint32_t i = 0; i < o.jc; ++i) {
    // The length is drawn anew for each datagram.
    std::vector<uint8_t> junk(junk_length(o));
    core::random_bytes(junk);
    out.push_back({std::move(junk), kJunkPause});
  }
  if (o.i1_packet) out.push_back({*o.i1_packet, kI1Pause});
  return out;
}

}  // namespace zelpor::awg
