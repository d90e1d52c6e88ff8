// Target and endpoint texts from embedders and clients: a target address
// with its optional port, an address literal, the probe calls' host,
// authority and host:port texts, and the endpoint list split at commas.
// An address literal's own text reads back as the same address. An
// accepted probe host, and the name a probe uses for it, is an address
// literal or only letters, digits, dots and hyphens, never beginning with
// a hyphen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "net/endpoint_probe.h"
#include "net/probe_hosts.h"
#include "net/target_address.h"

using namespace zelpor;

namespace {

bool is_plain_host_name(std::string_view text) {
  return !text.empty() && text.front() != '-' && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

bool is_probe_host_text(std::string_view text) {
  return net::parse_ip_literal(text).has_value() || is_plain_host_name(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)net::parse_target_address(text);
  net::is_ipv6_literal(text);
  if (net::is_probe_host(text)) fuzz::check(is_probe_host_text(text), "an accepted probe host is plain");
  if (const auto name = net::probe_host_name(text))
    fuzz::check(is_probe_host_text(*name), "a probe's host name is plain");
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
