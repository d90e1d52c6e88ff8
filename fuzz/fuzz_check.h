// What the fuzz targets share: a check that ends the run when an invariant
// of the engine's parsers breaks, so that the fuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zelpor::fuzz {

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace zelpor::fuzz
