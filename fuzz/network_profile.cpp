// An embedder's network-profile document: read, normalised as an install
// would, written back. What the engine writes it reads again, and writes
// the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/network_profile.h"
#include "fuzz_check.h"

using namespace zelpor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto profile = core::read_network_profile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!profile) return 0;
  const std::string written =
      core::write_network_profile(core::normalize_network_profile(std::move(*profile)));
  auto again = core::read_network_profile(written);
  fuzz::check(again.ok(), "a written profile reads back");
  fuzz::check(core::write_network_profile(core::normalize_network_profile(std::move(*again))) == written,
              "a written profile reads back to the same document");
  return 0;
}
