// Transport data from the tunnel peer. Byte 0 picks the case: the rest
// taken as a received datagram, or as an IP packet that the peer seals with
// the matching keys first. What the peer sealed opens to a prefix of it (an
// IP packet cut at its own length), or to all of it and the zero padding
// after it (a first byte that names no length the trim reads).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "awg/protocol/transport.h"
#include "fuzz_check.h"

using namespace zelpor;
using namespace zelpor::awg;

namespace {

constexpr std::array<uint8_t, kAeadKeyLen> kOurSendKey{1, 2, 3, 4};
constexpr std::array<uint8_t, kAeadKeyLen> kOurReceiveKey{5, 6, 7, 8};
constexpr uint32_t kTransportType = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  auto ours = derive_transport_keys(kOurSendKey, kOurReceiveKey, 7, 9);
  if ((data[0] & 1) == 0) {
    (void)decapsulate_transport(*ours, kTransportType, rest);
    return 0;
  }
  auto peer = derive_transport_keys(kOurReceiveKey, kOurSendKey, 9, 7);
  std::vector<uint8_t> sealed;
  if (!encapsulate_transport(*peer, kTransportType, rest, sealed)) return 0;
  auto opened = decapsulate_transport(*ours, kTransportType, sealed);
  if (!opened) return 0;
  const std::size_t common = std::min(opened->size(), rest.size());
  fuzz::check(
      std::equal(opened->begin(), opened->begin() + static_cast<std::ptrdiff_t>(common), rest.begin()) &&
          std::all_of(opened->begin() + static_cast<std::ptrdiff_t>(common), opened->end(),
                      [](uint8_t b) { return b == 0; }),
      "a sealed packet opens to a prefix of itself or to itself and zero padding");
  return 0;
}
