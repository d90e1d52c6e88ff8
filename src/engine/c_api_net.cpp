// The embedding interface's calls into the network intelligence: route
// intent, trust policy and supervisor, dial budget and node telemetry.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/generations.h"
#include "engine/c_api.h"
#include "net/node_independence.h"
#include "net/supervisor.h"

namespace {

using zelpor::net::route_supervisor;

// A NUL-terminated argument as UTF-8: null reads as empty, every byte that
// does not start a well-formed sequence becomes U+FFFD.
std::string text_argument(const char* text) {
  if (text == nullptr) return {};
  const std::string_view in(text);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= in.size();
    uint32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3f);
    }
    ok = ok && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// A fresh malloc-ed copy for the caller, released with FreeEngineString.
char* hand_out_text(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Setters of the route intent and trust policy: under the engine lock,
// configuration generation first.
template <class F>
void with_configuration_bump(F&& f) {
  zelpor::core::engine_generations().with_write_lock([&](zelpor::core::GenerationSnapshot& g) {
    g.configuration = zelpor::core::saturating_increment(g.configuration);
    f();
  });
}

}  // namespace

ZELPOR_API void SetRouteIntent(int mode) {
  with_configuration_bump([&] { route_supervisor().set_intent(mode, 1, true); });
}

ZELPOR_API void SetRouteIntentWithGeneration(int mode, int64_t generation, int flag) {
  const uint64_t g = generation >= 2 ? static_cast<uint64_t>(generation) : 1;
  with_configuration_bump([&] { route_supervisor().set_intent(mode, g, flag != 0); });
}

ZELPOR_API void SetRouteTrustPolicy(int is_private, int allow_public_fallback) {
  with_configuration_bump([&] { route_supervisor().set_trust_policy(is_private != 0, allow_public_fallback != 0); });
}

ZELPOR_API int RefreshRouteSupervisor(const char* reason) {
  return static_cast<int>(route_supervisor().refresh_route(text_argument(reason)));
}

ZELPOR_API void ResetRouteSupervisor(void) { route_supervisor().supervisor_reset(); }

ZELPOR_API int GetRouteStageCode(void) { return static_cast<int>(route_supervisor().stage_code()); }

ZELPOR_API uint64_t GetRouteSupervisorGeneration(void) { return route_supervisor().generation(); }

ZELPOR_API char* GetRouteSupervisorJson(void) { return hand_out_text(route_supervisor().snapshot_json()); }

ZELPOR_API char* GetNodeIndependenceJson(void) {
  return hand_out_text(zelpor::net::node_independence_status());
}
