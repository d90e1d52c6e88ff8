// Installing a network profile from the embedding interface. The control
// layer reads, normalises and installs the profile under the engine lock;
// a new generation number also re-keys, still under that lock, what the
// layers above keep per network generation: the dial budget, the domain
// balancer and the route scores; once the lock is released, an AmneziaWG
// dial started under the old network is ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/network_profile.h"
#include "runtime/result.h"

namespace zelpor::engine {

// Normalises and installs; the profile in force (the installed one when the
// new profile was refused for an older generation).
core::NetworkProfile apply_network_profile(core::NetworkProfile profile);

// Reads the document and applies it: the profile in force, or
// "invalid network profile: {}" with nothing installed.
rt::Result<core::NetworkProfile, std::string> parse_network_profile(std::string_view json_text);

// The current profile with another generation, applied.
void apply_profile_generation(uint64_t generation);
// The current profile switched to cellular (true) or Wi-Fi (false), applied.
void apply_profile_cellular(bool cellular);

}  // namespace zelpor::engine
