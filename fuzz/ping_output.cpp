// The standard output of the system's ping, as the ICMP probe reads it for
// a latency; a latency is never negative.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "net/ping.h"

using namespace zelpor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto latency = net::parse_ping_latency(std::string_view(reinterpret_cast<const char*>(data), size));
  if (latency) fuzz::check(*latency >= 0, "a latency is never negative");
  return 0;
}
