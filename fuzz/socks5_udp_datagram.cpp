// A SOCKS5 client's UDP datagram: the header taken apart, and the header
// the engine writes back for that target, which parses as the same target
// with the same payload after it.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "socks5/udp_datagram.h"

using namespace zelpor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto datagram = socks5::parse_socks5_udp_datagram(std::span<const uint8_t>(data, size));
  if (!datagram) return 0;
  std::vector<uint8_t> back =
      socks5::build_socks5_udp_header(datagram->atyp, datagram->address, datagram->port);
  back.insert(back.end(), datagram->payload.begin(), datagram->payload.end());
  auto again = socks5::parse_socks5_udp_datagram(back);
  fuzz::check(again.ok(), "a written header parses");
  fuzz::check(again->atyp == datagram->atyp && again->port == datagram->port &&
                  again->target == datagram->target &&
                  std::equal(again->address.begin(), again->address.end(), datagram->address.begin(),
                             datagram->address.end()) &&
                  std::equal(again->payload.begin(), again->payload.end(), datagram->payload.begin(),
                             datagram->payload.end()),
              "a written header parses as the same target and payload");
  return 0;
}
