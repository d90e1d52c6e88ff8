// A text returned by the embedding interface, copied and then released the
// way a front end must release it.
#pragma once

#include <string>

#include "engine/c_api.h"

namespace zelpor::test {

// "<null>" for a null pointer, which the engine never hands out.
inline std::string take(char* text) {
  if (text == nullptr) return "<null>";
  std::string out(text);
  FreeEngineString(text);
  return out;
}

}  // namespace zelpor::test
