// An AmneziaWG profile in INI form, I1 grammar included. An accepted
// profile's endpoint and fallback endpoints are the cleaned texts: cleaned
// again, and parsed again by the endpoint grammar, they stay as they are.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "awg/profile/ini.h"
#include "awg/profile/ini_values.h"
#include "fuzz_check.h"

using namespace zelpor;
using namespace zelpor::awg;

namespace {

void check_cleaned(const std::string& endpoint) {
  fuzz::check(clean_value(endpoint) == endpoint, "a stored endpoint cleans to itself");
  auto again = parse_endpoint(endpoint);
  fuzz::check(again.ok() && again->text == endpoint, "a stored endpoint parses to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = parse_ini(text);
  if (!config) return 0;
  check_cleaned(config->endpoint);
  for (const auto& fallback : config->fallback_endpoints) check_cleaned(fallback);
  return 0;
}
