// The runtime sits below core and cannot call the engine's panic hook
// directly; a broken invariant here aborts through std::terminate, which the
// hook reports.
#pragma once

#include <exception>

#define ZELPOR_RT_ASSERT(cond)     \
  do {                             \
    if (!(cond)) std::terminate(); \
  } while (0)
