// Target and endpoint texts from embedders and clients: a target address
// with its optional port, an address literal, the probe calls' host,
// authority and host:port texts, and the endpoint list split at commas.
// An address literal's own text reads back as the same address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "net/endpoint_probe.h"
#include "net/probe_hosts.h"
#include "net/target_address.h"

using namespace zelpor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)net::parse_target_address(text);
  net::is_ipv6_literal(text);
  net::is_probe_host(text);
  (void)net::probe_host_name(text);
  (void)net::probe_url_authority(text);
  net::parse_host_port(text);
  for (const auto& entry : net::split_endpoint_list(text)) {
    fuzz::check(!entry.empty(), "a list entry is never empty");
    net::parse_host_port(entry);
  }
  if (const auto literal = net::parse_ip_literal(text)) {
    const auto again = net::parse_ip_literal(literal->to_string());
    fuzz::check(again == literal, "an address literal's text reads back as the address");
  }
  return 0;
}
