// A packet out of the AmneziaWG tunnel taken apart as the UDP relay takes
// it apart, then the tunnel packet the relay would build for the same
// addresses, ports and payload: it parses back to exactly those.
#include <cstddef>
#include <cstdint>

#include "awg/protocol/ip_packet.h"
#include "fuzz_check.h"
#include "socks5/udp_packet.h"

using namespace zelpor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  awg::is_well_formed_ip_packet(input);
  const auto packet = socks5::parse_ip_udp_packet(input);
  if (!packet) return 0;
  fuzz::check(
      packet->payload.data() >= data && packet->payload.data() + packet->payload.size() <= data + size,
      "the payload lies inside the packet");
  fuzz::check(packet->source.is_v4() == packet->destination.is_v4(), "both addresses are of one family");
  const std::vector<uint8_t> built =
      packet->source.is_v4()
          ? socks5::build_ipv4_udp_packet(packet->source.to_v4(), packet->destination.to_v4(),
                                          packet->source_port, packet->destination_port, packet->payload)
          : socks5::build_ipv6_udp_packet(packet->source.to_v6(), packet->destination.to_v6(),
                                          packet->source_port, packet->destination_port, packet->payload);
  fuzz::check(awg::is_well_formed_ip_packet(built), "a built packet is a well-formed IP packet");
  const auto again = socks5::parse_ip_udp_packet(built);
  fuzz::check(again.has_value(), "a built packet parses");
  fuzz::check(again->source == packet->source && again->destination == packet->destination &&
                  again->source_port == packet->source_port &&
                  again->destination_port == packet->destination_port &&
                  std::equal(again->payload.begin(), again->payload.end(), packet->payload.begin(),
                             packet->payload.end()),
              "encode then decode gives back the addresses, ports and payload");
  return 0;
}
