// Random values for the AmneziaWG uplink: keys, indices, padding, junk and
// camouflage bytes, all from the engine's cryptographic random generator
// (core/random.h), under the names the uplink's code uses.
#pragma once

#include "core/random.h"

namespace zelpor::awg {

using core::random_bytes;
using core::random_in_range;
using core::random_u64;

}  // namespace zelpor::awg
