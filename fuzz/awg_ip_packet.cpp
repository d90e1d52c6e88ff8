// The plaintext of a transport packet: the IP packet checks and the trim
// that cuts a decrypted payload down to its IP packet, which never reaches
// past the payload.
#include <cstddef>
#include <cstdint>

#include "awg/protocol/ip_packet.h"
#include "fuzz_check.h"

using namespace zelpor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> decrypted(data, size);
  awg::is_well_formed_ip_packet(decrypted);
  auto length = awg::trim_decrypted_ip_packet(decrypted);
  if (length) fuzz::check(*length <= size, "a trimmed packet lies inside the payload");
  return 0;
}
